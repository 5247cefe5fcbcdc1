import { describe, expect, test, vi } from 'vitest';
import { DocumentSession } from '../../src/document/session.js';
import { ApiError } from '../../src/server/api.js';
import { OpenDocument } from '../../src/document/open-document.js';
import { fakeJournal, fakeServer, tagOf } from '../support/fakes.js';
import { editorPerTest, positionOf } from '../support/editor-root.js';

const t = editorPerTest();
let editor;

/** `text` open in an editor, as read from a server (with tags, unless `tags` is false). */
async function open(text, { tags = true } = {}) {
  editor = await t.make(text);
  const server = fakeServer(text, { tags });
  const journal = fakeJournal();
  const doc = new OpenDocument('n.md');
  const session = new DocumentSession({ name: 'n.md', text, etag: tags ? tagOf(text) : null, editor, api: server, journal, signal: doc.signal, autosaveDelay: 10 });
  doc.session = session;
  return { server, journal, session, doc };
}

const methods = (server) => server.calls.map((c) => c[0]);

/**
 * An open `text` whose server holds `theirs` by the time `typed` is saved
 * (before the word `at`, else at the start): in conflict.
 */
async function inConflict(text, theirs, typed = 'my ', at = null) {
  const opened = await open(text);
  opened.server.text = theirs;
  type(typed, at === null ? 1 : before(at));
  opened.session.changed();
  await opened.session.save();
  return opened;
}

function type(text, at = 1) {
  editor.view.dispatch(editor.view.state.tr.insertText(text, at));
}

/** Position right before `word` in the editor's document. */
const before = (word) => positionOf(editor.view.state.doc, word);

const RAW = 'Title\n=====\n\n+ a\n+ b\n\nfirst paragraph\n';

describe('DocumentSession', () => {
  test('nothing changed: no request at all, also after an edit that is undone', async () => {
    const { server, session } = await open(RAW);
    await session.save();
    type('x', before('first'));
    session.changed();
    editor.view.dispatch(editor.view.state.tr.delete(before('xfirst'), before('xfirst') + 1));
    await session.save();
    expect(server.calls).toEqual([]);
    expect(session.state).toBe('saved');
  });

  test('an edit is journalled, then written block-preserving on condition of the version it was made from', async () => {
    const { server, journal, session } = await open(RAW);
    type('my ', before('first'));
    session.changed();
    expect(session.state).toBe('unsaved');
    const put = vi.spyOn(journal, 'journalPut');
    await session.save();
    const saved = 'Title\n=====\n\n+ a\n+ b\n\nmy first paragraph\n';
    expect(put).toHaveBeenCalledWith('n.md', saved, RAW);
    expect(methods(server)).toEqual(['PUT']);
    expect(server.conditions).toEqual([{ ifMatch: tagOf(RAW) }]);
    expect(server.text).toBe(saved);
    expect(journal.entries.size).toBe(0);
    expect(session.state).toBe('saved');
    // A second save with no new edit sends nothing; the next one names the version written.
    await session.save();
    expect(server.calls.length).toBe(1);
    type('x', before('my'));
    session.changed();
    await session.save();
    expect(server.conditions).toEqual([{ ifMatch: tagOf(RAW) }, { ifMatch: tagOf(saved) }]);
  });

  test('against a server without tags, a save compares with what it holds just before writing', async () => {
    const { server, session } = await open(RAW, { tags: false });
    type('my ', before('first'));
    session.changed();
    await session.save();
    expect(methods(server)).toEqual(['GET', 'PUT']);
    expect(server.conditions).toEqual([{}]);
    server.text = RAW.replace('first', 'their first');
    type('x', before('my'));
    session.changed();
    await session.save();
    expect(session.state).toBe('conflict');
    expect(server.text).toBe(RAW.replace('first', 'their first'));
  });

  test('a save answered without a tag learns it from a read before the next write', async () => {
    const { server, session } = await open('one\n');
    const write = server.writeDocument;
    server.writeDocument = async (...args) => ({ ...(await write(...args)), etag: null });
    type('a');
    session.changed();
    await session.save();
    type('b');
    session.changed();
    await session.save();
    expect(methods(server)).toEqual(['PUT', 'GET', 'PUT']);
    expect(server.conditions).toEqual([{ ifMatch: tagOf('one\n') }, { ifMatch: tagOf('aone\n') }]);
    expect(server.text).toBe('baone\n');
  });

  test('a document changed elsewhere is never overwritten; keep mine and take theirs', async () => {
    const { server, session } = await open('one\n');
    server.text = 'theirs\n';
    type('my ');
    session.changed();
    await session.save();
    expect(session.state).toBe('conflict');
    expect(session.conflict).toEqual({ mine: 'my one\n', theirs: 'theirs\n', etag: tagOf('theirs\n') });
    expect(methods(server)).toEqual(['PUT', 'GET']); // refused on its condition, then read
    expect(server.text).toBe('theirs\n');
    expect(session.hasUnsaved()).toBe(true);

    await session.keepMine();
    expect(server.text).toBe('my one\n');
    expect(server.conditions.at(-1)).toEqual({ ifMatch: tagOf('theirs\n') });
    expect(session.state).toBe('saved');

    server.text = 'changed again\n';
    type('x');
    session.changed();
    await session.save();
    expect(session.state).toBe('conflict');
    session.takeTheirs();
    expect(editor.serialize()).toBe('changed again\n');
    expect(session.state).toBe('saved');
    await session.save();
    expect(server.text).toBe('changed again\n');
  });

  test('a document deleted elsewhere is a conflict too, and keep mine creates it again', async () => {
    const { server, session } = await open('one\n');
    server.text = null;
    type('x');
    session.changed();
    await session.save();
    expect(session.conflict.theirs).toBeNull();
    await session.keepMine();
    expect(server.text).toBe('xone\n');
    expect(server.conditions.at(-1)).toEqual({ create: true });
  });

  test('keep mine writes over the version it was shown, not over one saved after it', async () => {
    const { server, session } = await inConflict('one\n', 'theirs\n');
    server.text = 'a third\n';
    await session.keepMine();
    expect(server.text).toBe('a third\n');
    expect(session.state).toBe('conflict');
    expect(session.conflict).toEqual({ mine: 'my one\n', theirs: 'a third\n', etag: tagOf('a third\n') });
  });

  test('keep mine creates a document deleted elsewhere again also when nothing was edited here', async () => {
    const { server, session } = await open('one\n');
    server.text = null;
    expect(session.acceptRemoteSave(null)).toBe('conflict');
    await session.keepMine();
    expect(server.text).toBe('one\n');
    expect(session.state).toBe('saved');
  });

  test('offline keeps the journal entry and retries; a refusal says why', async () => {
    vi.useFakeTimers();
    try {
      const { server, journal, session } = await open('one\n');
      server.failWith = new ApiError('cannot reach', { offline: true });
      type('x');
      session.changed();
      await session.save();
      expect(session.state).toBe('offline');
      expect(journal.entries.get('n.md')).toEqual({ text: 'xone\n', base: 'one\n' });
      server.failWith = null;
      await vi.advanceTimersByTimeAsync(2500);
      expect(session.state).toBe('saved');
      expect(server.text).toBe('xone\n');
      expect(journal.entries.size).toBe(0);

      server.failWith = new ApiError('Could not save "n.md": the data directory must exist', { status: 500 });
      type('y');
      session.changed();
      await session.save();
      expect(session.state).toBe('failed');
      expect(session.error).toMatch(/data directory/);
      expect(session.hasUnsaved()).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  test('a server too busy to save is asked again by itself, no sooner than it said', async () => {
    vi.useFakeTimers();
    try {
      const { server, journal, session } = await open('one\n');
      server.failWith = new ApiError('The server was too busy to save "n.md" just now.', { status: 503, retryAfter: 5 });
      type('x');
      session.changed();
      await session.save();
      expect(session.state).toBe('failed');
      expect(session.error).toMatch(/too busy.*sent again in 5 s/);
      expect(journal.entries.get('n.md')).toEqual({ text: 'xone\n', base: 'one\n' });
      server.failWith = null;
      await vi.advanceTimersByTimeAsync(4000);
      expect(server.text).toBe('one\n');
      await vi.advanceTimersByTimeAsync(1500);
      expect(session.state).toBe('saved');
      expect(server.text).toBe('xone\n');
      expect(journal.entries.size).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  test('a document created elsewhere meanwhile is not written over by keep mine', async () => {
    const { server, session } = await open('one\n');
    server.text = null;
    expect(session.acceptRemoteSave(null)).toBe('conflict');
    server.text = 'made again elsewhere\n';
    await session.keepMine();
    expect(server.text).toBe('made again elsewhere\n');
    expect(session.conflict.theirs).toBe('made again elsewhere\n');
  });

  test('edits made while a save is under way are saved after it', async () => {
    const { server, session } = await open('one\n');
    const writes = server.hold('writeDocument');
    type('a');
    session.changed();
    const first = session.save();
    await vi.waitFor(() => expect(writes.signals).toHaveLength(1));
    type('b');
    session.changed();
    session.save();
    writes.release();
    await first;
    await vi.waitFor(() => expect(server.text).toBe('baone\n'));
    await vi.waitFor(() => expect(session.state).toBe('saved'));
  });

  test('source view text is saved as typed and becomes the base of the editor', async () => {
    const { server, session } = await open('* a\n');
    expect(session.enterSource()).toBe('* a\n');
    session.setSource('* a\n\n1) b\n');
    await session.save();
    expect(server.text).toBe('* a\n\n1) b\n');
    session.leaveSource();
    expect(session.hasUnsaved()).toBe(false);
    expect(session.currentText()).toBe('* a\n\n1) b\n');
  });
});

describe('conflicts', () => {
  const RAW3 = 'One\n===\n\n+ a\n+ b\n\nfirst\n\nsecond\n';

  test('a save made elsewhere before this one is merged in, not overwritten: the merged text is saved on its tag', async () => {
    const { server, session } = await open(RAW3);
    const merged = vi.fn();
    session.addEventListener('merged', merged);
    const theirs = RAW3.replace('second', 'second, theirs');
    server.text = theirs;
    type('my ', before('first'));
    session.changed();
    await session.save();
    expect(merged).toHaveBeenCalledTimes(1);
    // Both changes, and the untouched blocks byte for byte (setext, "+").
    const both = 'One\n===\n\n+ a\n+ b\n\nmy first\n\nsecond, theirs\n';
    expect(server.text).toBe(both);
    expect(methods(server)).toEqual(['PUT', 'GET', 'PUT']);
    expect(server.conditions).toEqual([{ ifMatch: tagOf(RAW3) }, { ifMatch: tagOf(theirs) }]);
    expect(session.state).toBe('saved');
    expect(session.etag).toBe(tagOf(both));
    expect(editor.view.state.doc.textContent).toContain('second, theirs');
  });

  test('changes on the same line are a conflict, and nothing is written', async () => {
    const { server, session } = await inConflict(RAW3, RAW3.replace('first', 'first, theirs'), 'my ', 'first');
    const theirs = RAW3.replace('first', 'first, theirs');
    expect(session.state).toBe('conflict');
    expect(session.conflict).toEqual({ mine: RAW3.replace('first', 'my first'), theirs, etag: tagOf(theirs) });
    expect(methods(server)).toEqual(['PUT', 'GET']);
    expect(server.text).toBe(theirs);
  });

  test('a change reported from outside merges too, or waits for the person', async () => {
    const { server, session } = await open(RAW3);
    type('my ', before('first'));
    session.changed();
    const theirs = RAW3.replace('second', 'second, theirs');
    server.text = theirs;
    expect(session.markConflict(theirs)).toBe('merged');
    await session.save();
    expect(server.text).toBe('One\n===\n\n+ a\n+ b\n\nmy first\n\nsecond, theirs\n');

    server.text = server.text.replace('my first', 'their first');
    type('x', before('my first'));
    session.changed();
    expect(session.markConflict(server.text)).toBe('conflict');
    expect(session.state).toBe('conflict');
  });

  test('what is typed during a conflict is journalled, not saved', async () => {
    vi.useFakeTimers();
    try {
      const { server, journal, session } = await inConflict('one\n', 'theirs\n', 'a');
      expect(session.state).toBe('conflict');
      type('b');
      session.changed();
      await vi.advanceTimersByTimeAsync(50);
      expect(journal.entries.get('n.md')).toEqual({ text: 'baone\n', base: 'one\n' });
      expect(methods(server)).toEqual(['PUT', 'GET']);
      expect(server.text).toBe('theirs\n');
    } finally {
      vi.useRealTimers();
    }
  });

  test('taking theirs is a choice, not an edit: undo in the editor goes back to it, not before it', async () => {
    const theirs = RAW3.replace('first', 'first, theirs');
    const { server, session } = await inConflict(RAW3, theirs, 'my ', 'first');
    const calls = server.calls.length;
    session.takeTheirs(session.conflict.theirs, session.conflict.etag, { decided: true });
    expect(session.currentText()).toBe(theirs);
    expect(session.state).toBe('saved');

    editor.run('undo');
    expect(session.currentText()).toBe(theirs);
    expect(session.state).toBe('saved');

    // What is typed after it is undone as usual, and nothing is saved over theirs.
    type('x', before('second'));
    session.changed();
    editor.run('undo');
    session.changed();
    await session.save();
    expect(session.currentText()).toBe(theirs);
    expect(session.state).toBe('saved');
    expect(server.calls.length).toBe(calls);
  });

  test('an undoable replacement comes back byte for byte on undo', async () => {
    const { server, session } = await open(RAW3);
    session.replaceText('Restored\n========\n\n* x\n', session.synced, { undoable: true });
    session.changed();
    await session.save();
    expect(server.text).toBe('Restored\n========\n\n* x\n');
    editor.run('undo');
    session.changed();
    await session.save();
    expect(server.text).toBe(RAW3);
  });

  test('undoing take-theirs from the toast goes back to the conflict', async () => {
    const { server, session } = await inConflict('one\n', 'theirs\n');
    const mine = session.currentText();
    session.takeTheirs(undefined, undefined, { decided: true });
    session.backToConflict(mine);
    expect(session.state).toBe('conflict');
    expect(session.conflict).toEqual({ mine: 'my one\n', theirs: 'theirs\n', etag: tagOf('theirs\n') });
    expect(session.currentText()).toBe('my one\n');
    await session.keepMine();
    expect(server.text).toBe('my one\n');
  });

  test('undoing keep-mine puts theirs back on the server and asks again', async () => {
    const { server, session } = await inConflict('one\n', 'theirs\n');
    await session.keepMine();
    expect(server.text).toBe('my one\n');
    await session.putBackTheirs('theirs\n');
    expect(server.text).toBe('theirs\n');
    expect(session.state).toBe('conflict');
    expect(session.conflict).toEqual({ mine: 'my one\n', theirs: 'theirs\n', etag: tagOf('theirs\n') });

    // Changed once more meanwhile: nothing is written over that.
    await session.keepMine();
    server.text = 'third\n';
    await session.putBackTheirs('theirs\n');
    expect(server.text).toBe('third\n');
    expect(session.conflict.theirs).toBe('third\n');
  });
});

describe('closing the document', () => {
  test('ends its timers: an edit waiting for its autosave is not sent', async () => {
    vi.useFakeTimers();
    try {
      const { server, session, doc } = await open('one\n');
      type('x');
      session.changed();
      doc.close();
      await vi.advanceTimersByTimeAsync(60_000);
      expect(server.calls).toEqual([]);
      session.changed();
      await session.save();
      expect(server.calls).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  test('a late answer for a closed document does nothing, and a read under way is cancelled', async () => {
    const { server, journal, session, doc } = await open('one\n');
    server.text = 'theirs\n';
    const reads = server.hold('readVersion');
    const seen = [];
    for (const type of ['state', 'saved', 'conflict', 'merged']) session.addEventListener(type, () => seen.push(type));
    type('my ');
    session.changed();
    const saving = session.save();
    await vi.waitFor(() => expect(reads.signals).toHaveLength(1)); // refused, then reading theirs
    seen.length = 0;
    doc.close();
    expect(reads.signals[0].aborted).toBe(true);
    reads.release();
    await saving;
    expect(seen).toEqual([]);
    expect(session.conflict).toBeNull();
    expect(editor.serialize()).toBe('my one\n');
    // Its text stays journalled, to be offered when the document is opened again.
    expect(journal.entries.get('n.md')).toEqual({ text: 'my one\n', base: 'one\n' });
  });

  test('a write already sent is let finish, and its answer dropped', async () => {
    const { server, journal, session, doc } = await open('one\n');
    const writes = server.hold('writeDocument');
    const saved = vi.fn();
    session.addEventListener('saved', saved);
    type('x');
    session.changed();
    const saving = session.save();
    await vi.waitFor(() => expect(writes.signals).toHaveLength(1));
    doc.close();
    writes.release();
    await saving;
    expect(server.text).toBe('xone\n');
    expect(saved).not.toHaveBeenCalled();
    expect(session.synced).toBe('one\n');
    expect(journal.entries.has('n.md')).toBe(true); // offered, and dropped as the file's own text
  });
});
