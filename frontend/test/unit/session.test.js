import { describe, expect, test, vi } from 'vitest';
import { DocumentSession } from '../../src/document/session.js';
import { ApiError } from '../../src/server/api.js';
import { splitEnvelope } from '../../src/editor/preserve.js';
import { fakeJournal, fakeServer } from '../support/fakes.js';
import { editorPerTest, positionOf } from '../support/editor-root.js';

const t = editorPerTest();
let editor;

async function open(text) {
  editor = await t.make(splitEnvelope(text).body);
  const server = fakeServer(text);
  const journal = fakeJournal();
  const session = new DocumentSession({ name: 'n.md', text, editor, api: server, journal, autosaveDelay: 10 });
  return { server, journal, session };
}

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

  test('an edit is journalled, checked against the server, then written block-preserving', async () => {
    const { server, journal, session } = await open(RAW);
    type('my ', before('first'));
    session.changed();
    expect(session.state).toBe('unsaved');
    const put = vi.spyOn(journal, 'journalPut');
    await session.save();
    expect(put).toHaveBeenCalledWith('n.md', 'Title\n=====\n\n+ a\n+ b\n\nmy first paragraph\n', RAW);
    expect(server.calls.map((c) => c[0])).toEqual(['GET', 'PUT']);
    expect(server.text).toBe('Title\n=====\n\n+ a\n+ b\n\nmy first paragraph\n');
    expect(journal.entries.size).toBe(0);
    expect(session.state).toBe('saved');
    // A second save with no new edit sends nothing.
    await session.save();
    expect(server.calls.length).toBe(2);
  });

  test('a document changed elsewhere is never overwritten; keep mine and take theirs', async () => {
    const { server, session } = await open('one\n');
    server.text = 'theirs\n';
    type('my ');
    session.changed();
    await session.save();
    expect(session.state).toBe('conflict');
    expect(session.conflict).toEqual({ mine: 'my one\n', theirs: 'theirs\n' });
    expect(server.calls.map((c) => c[0])).toEqual(['GET']);
    expect(session.hasUnsaved()).toBe(true);

    await session.keepMine();
    expect(server.text).toBe('my one\n');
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

  test('edits made while a save is under way are saved after it', async () => {
    const { server, session } = await open('one\n');
    let release;
    const gate = new Promise((r) => (release = r));
    const write = server.writeDocument;
    server.writeDocument = async (name, body) => {
      await gate;
      return write(name, body);
    };
    type('a');
    session.changed();
    const first = session.save();
    await vi.waitFor(() => expect(server.calls.length).toBe(1));
    type('b');
    session.changed();
    session.save();
    release();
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

  test('changes on other lines merge on their own, and the merged text is saved', async () => {
    const { server, session } = await open(RAW3);
    const merged = vi.fn();
    session.addEventListener('merged', merged);
    server.text = RAW3.replace('second', 'second, theirs');
    type('my ', before('first'));
    session.changed();
    await session.save();
    expect(merged).toHaveBeenCalledTimes(1);
    // Both changes, and the untouched blocks byte for byte (setext, "+").
    expect(server.text).toBe('One\n===\n\n+ a\n+ b\n\nmy first\n\nsecond, theirs\n');
    expect(session.state).toBe('saved');
    expect(editor.view.state.doc.textContent).toContain('second, theirs');
  });

  test('changes on the same line are a conflict, and nothing is written', async () => {
    const { server, session } = await inConflict(RAW3, RAW3.replace('first', 'first, theirs'), 'my ', 'first');
    expect(session.state).toBe('conflict');
    expect(session.conflict).toEqual({ mine: RAW3.replace('first', 'my first'), theirs: RAW3.replace('first', 'first, theirs') });
    expect(server.calls.map((c) => c[0])).toEqual(['GET']);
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
      expect(server.calls.map((c) => c[0])).toEqual(['GET']);
    } finally {
      vi.useRealTimers();
    }
  });

  test('taking theirs is undone in the editor: mine comes back, in conflict again, never saved over theirs', async () => {
    const theirs = RAW3.replace('first', 'first, theirs');
    const { server, session } = await inConflict(RAW3, theirs, 'my ', 'first');
    session.takeTheirs(session.conflict.theirs, { undoable: true });
    expect(session.currentText()).toBe(theirs);
    expect(session.state).toBe('saved');

    editor.run('undo');
    session.changed();
    // Mine again, with its untouched blocks as they were.
    expect(session.currentText()).toBe(RAW3.replace('first', 'my first'));
    await session.save();
    expect(session.state).toBe('conflict');
    expect(server.text).toBe(theirs);

    // Redo takes theirs again, with nothing left to save.
    editor.run('redo');
    expect(session.currentText()).toBe(theirs);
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
    session.takeTheirs(undefined, { undoable: true });
    session.backToConflict(mine);
    expect(session.state).toBe('conflict');
    expect(session.conflict).toEqual({ mine: 'my one\n', theirs: 'theirs\n' });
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
    expect(session.conflict).toEqual({ mine: 'my one\n', theirs: 'theirs\n' });

    // Changed once more meanwhile: nothing is written over that.
    await session.keepMine();
    server.text = 'third\n';
    await session.putBackTheirs('theirs\n');
    expect(server.text).toBe('third\n');
    expect(session.conflict.theirs).toBe('third\n');
  });
});
