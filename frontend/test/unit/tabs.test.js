import { afterEach, describe, expect, test, vi } from 'vitest';
import { createMarkdownEditor } from '../../src/editor/markdown-editor.js';
import { DocumentSession } from '../../src/document/session.js';
import { OpenDocument } from '../../src/document/open-document.js';
import { TabLink } from '../../src/document/tabs.js';
import { fakeBroadcast, fakeJournal, fakeServer, tagOf } from '../support/fakes.js';

// Tabs of one browser on one server: each with its own editor and session
// on `name`, linked by one broadcast hub.
const editors = [];
afterEach(async () => {
  for (const e of editors.splice(0)) await e.destroy();
  document.body.replaceChildren();
});

function world(docs) {
  const server = fakeServer(docs);
  const hub = fakeBroadcast();
  const journal = fakeJournal();
  async function tab(name) {
    const root = document.body.appendChild(document.createElement('div'));
    const text = server.get(name);
    const editor = await createMarkdownEditor(root, text);
    editors.push(editor);
    const doc = new OpenDocument(name);
    const session = new DocumentSession({ name, text, etag: tagOf(text), editor, api: server, journal, signal: doc.signal, autosaveDelay: 60_000 });
    doc.session = session;
    const on = { alsoOpen: vi.fn(), updated: vi.fn(), renamed: vi.fn() };
    const link = new TabLink({ channel: hub.channel(), on });
    link.listen(doc);
    // What the workspace does: every save is told to the other tabs.
    session.addEventListener('saved', (e) => link.saved(name, e.detail.text, e.detail.etag));
    const type = (s) => {
      editor.view.dispatch(editor.view.state.tr.insertText(s, 1));
      session.changed();
    };
    return { editor, session, doc, on, link, type };
  }
  return { server, tab };
}

describe('tabs on one document', () => {
  test('opening tells the tabs on it, and both sides know', async () => {
    const { tab } = world({ 'a.md': 'one\n', 'b.md': 'two\n' });
    const first = await tab('a.md');
    const other = await tab('b.md');
    const second = await tab('a.md');
    second.link.opened('a.md');
    expect(first.on.alsoOpen).toHaveBeenCalledWith('a.md');
    expect(second.on.alsoOpen).toHaveBeenCalledWith('a.md'); // first's answer
    expect(other.on.alsoOpen).not.toHaveBeenCalled();
  });

  test("a second tab's save is taken in where nothing is unsaved, and its next save sends nothing", async () => {
    const { server, tab } = world({ 'a.md': 'shared\n' });
    const first = await tab('a.md');
    const second = await tab('a.md');
    first.type('mine ');
    await first.session.save();
    expect(server.get('a.md')).toBe('mine shared\n');
    expect(second.on.updated).toHaveBeenCalledWith('a.md');
    expect(second.editor.serialize()).toBe('mine shared\n');
    expect(second.session.state).toBe('saved');
    expect(first.on.updated).not.toHaveBeenCalled();

    // The second tab builds on the first one's text (and tag) without a conflict.
    second.type('then ');
    await second.session.save();
    expect(second.session.state).toBe('saved');
    expect(server.get('a.md')).toBe('then mine shared\n');
    expect(server.conditions.at(-1)).toEqual({ ifMatch: tagOf('mine shared\n') });
    expect(server.calls.filter((c) => c[0] === 'GET')).toEqual([]);
    expect(first.editor.serialize()).toBe('then mine shared\n');
  });

  test('a save over unsaved edits is a conflict holding both versions; nothing is written', async () => {
    const { server, tab } = world({ 'a.md': 'shared\n' });
    const first = await tab('a.md');
    const second = await tab('a.md');
    const conflicts = vi.fn();
    second.session.addEventListener('conflict', conflicts);
    second.type('unsaved ');
    first.type('saved ');
    await first.session.save();
    expect(second.session.state).toBe('conflict');
    expect(second.session.conflict).toEqual({ mine: 'unsaved shared\n', theirs: 'saved shared\n', etag: tagOf('saved shared\n') });
    expect(conflicts).toHaveBeenCalledTimes(1);
    expect(second.on.updated).not.toHaveBeenCalled();
    expect(second.editor.serialize()).toBe('unsaved shared\n');
    await second.session.save();
    expect(server.get('a.md')).toBe('saved shared\n');
  });

  test('a delete in another tab is a conflict; a rename is told', async () => {
    const { tab } = world({ 'a.md': 'text\n' });
    const first = await tab('a.md');
    const second = await tab('a.md');
    first.link.renamed('a.md', 'b.md');
    expect(second.on.renamed).toHaveBeenCalledWith('a.md', 'b.md');
    first.link.deleted('a.md');
    expect(second.session.conflict).toEqual({ mine: 'text\n', theirs: null, etag: null });
    expect(first.session.state).toBe('saved');
  });

  test('messages about other documents, or from the tab itself, change nothing', async () => {
    const { tab } = world({ 'a.md': 'text\n' });
    const first = await tab('a.md');
    const second = await tab('a.md');
    first.link.saved('b.md', 'other\n');
    first.link.deleted('b.md');
    second.link.handle(second.doc, { type: 'saved', name: 'a.md', text: 'echo\n', tab: second.link.tabId });
    second.link.handle(second.doc, { type: 'saved', name: 'a.md', text: 'text\n', tab: first.link.tabId });
    expect(second.session.state).toBe('saved');
    expect(second.editor.serialize()).toBe('text\n');
    expect(second.on.updated).not.toHaveBeenCalled();
  });

  test('a tab hears nothing more of a document it closed', async () => {
    const { tab } = world({ 'a.md': 'text\n' });
    const first = await tab('a.md');
    const second = await tab('a.md');
    second.doc.close();
    first.link.opened('a.md');
    first.type('more ');
    await first.session.save();
    first.link.deleted('a.md');
    expect(second.on.alsoOpen).not.toHaveBeenCalled();
    expect(second.on.updated).not.toHaveBeenCalled();
    expect(second.session.conflict).toBeNull();
    expect(second.editor.serialize()).toBe('text\n');
  });
});
