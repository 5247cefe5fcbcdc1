import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { createMarkdownEditor } from '../../src/markdown-editor.js';
import { DocumentSession } from '../../src/session.js';
import { ApiError } from '../../src/api.js';
import { splitEnvelope } from '../../src/preserve.js';
import { fakeJournal, fakeServer } from '../support/fakes.js';

let editor;
let root;
beforeEach(() => {
  root = document.createElement('div');
  document.body.append(root);
});
afterEach(async () => {
  await editor?.destroy();
  editor = null;
  root.remove();
});

async function open(text) {
  editor = await createMarkdownEditor(root, splitEnvelope(text).body);
  const server = fakeServer(text);
  const journal = fakeJournal();
  const session = new DocumentSession({ name: 'n.md', text, editor, api: server, journal, autosaveDelay: 10 });
  return { server, journal, session };
}

function type(text, at = 1) {
  editor.view.dispatch(editor.view.state.tr.insertText(text, at));
}

/** Position right before `word` in the editor's document. */
function before(word) {
  let at = -1;
  editor.view.state.doc.descendants((node, pos) => {
    if (at < 0 && node.isText && node.text.includes(word)) at = pos + node.text.indexOf(word);
  });
  return at;
}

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
