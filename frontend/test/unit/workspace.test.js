// The open document's controller: closing it (or opening another instead)
// ends what was under way for it, and an answer that comes later does
// nothing to the page, the server or the document now open.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { OpenDocument, untilAborted } from '../../src/document/open-document.js';
import { createDocuments } from '../../src/document/documents.js';
import { Workspace } from '../../src/document/workspace.js';
import { createBanners, createToast } from '../../src/ui/notices.js';
import { fakeJournal, fakeRecent, fakeServer } from '../support/fakes.js';

describe('OpenDocument', () => {
  test('until gives the value while open, and the closing once closed, whatever comes later', async () => {
    const doc = new OpenDocument('a.md');
    await expect(doc.until(Promise.resolve(1))).resolves.toBe(1);
    await expect(doc.until(Promise.reject(new Error('no')))).rejects.toThrow('no');
    let release;
    const late = doc.until(new Promise((r) => (release = r)));
    doc.close();
    release(2);
    await expect(late).rejects.toMatchObject({ name: 'AbortError' });
    await expect(doc.until(Promise.resolve(3))).rejects.toMatchObject({ name: 'AbortError' });
    await expect(untilAborted(null, Promise.resolve(4))).resolves.toBe(4);
  });

  test('run ends quietly with the closing, runs nothing once closed, and lets other failures through', async () => {
    const doc = new OpenDocument('a.md');
    const after = vi.fn();
    let release;
    const task = doc.run(async () => {
      await doc.until(new Promise((r) => (release = r)));
      after();
    });
    const released = vi.fn();
    doc.onClose(released);
    doc.close();
    release();
    await expect(task).resolves.toBeUndefined();
    expect(after).not.toHaveBeenCalled();
    expect(released).toHaveBeenCalledTimes(1);
    const never = vi.fn();
    await doc.run(never);
    expect(never).not.toHaveBeenCalled();
    const late = vi.fn();
    doc.onClose(late);
    expect(late).toHaveBeenCalledTimes(1);
    await expect(new OpenDocument('b.md').run(async () => Promise.reject(new Error('real')))).rejects.toThrow('real');
  });
});

/** A workspace on a fake server, with the page's parts recorded. */
function world(docs) {
  const server = fakeServer(docs);
  const journal = fakeJournal();
  const documents = createDocuments({ api: server, journal, recent: fakeRecent() });
  const el = (tag) => document.body.appendChild(document.createElement(tag));
  const els = { editor: el('div'), source: el('textarea') };
  const toasts = [];
  const shown = [];
  const dialogs = { answers: [], compare: vi.fn(), confirm: vi.fn(), askName: vi.fn() };
  const ui = {
    page: { show: (view) => shown.push(view), title: () => {}, frontMatter: () => {} },
    status: { show: vi.fn(), loading: () => {}, flash: () => {} },
    banners: createBanners(el('div')),
    toast: (text, action) => toasts.push({ text, action }),
    dialogs,
    quickOpen: {},
    toolbar: null,
  };
  const ws = new Workspace({
    els,
    documents,
    api: server,
    journal,
    ui,
    navigate: (name, opts) => ws.open(name, opts),
    goHome: () => {},
  });
  const type = (text) => {
    const { view } = ws.current.editor;
    view.dispatch(view.state.tr.insertText(text, 1));
  };
  /** Opens `name`, and puts it in conflict with `theirs` saved elsewhere: gives the open document. */
  const inConflict = async (name, theirs) => {
    await ws.open(name);
    const doc = ws.current;
    server.set(name, theirs);
    type('mine ');
    await doc.session.save();
    expect(doc.session.state).toBe('conflict');
    return doc;
  };
  return { server, journal, ws, els, ui, toasts, dialogs, type, inConflict };
}

describe('the workspace', () => {
  let w;
  beforeEach(() => {
    w = null;
  });
  afterEach(() => {
    w?.ws.close();
    document.body.replaceChildren();
  });

  test('a later open gives up an earlier one still reading: its answer, when it comes, shows nothing', async () => {
    w = world({ 'a.md': 'text of a\n', 'b.md': 'text of b\n' });
    const reads = w.server.hold('readVersion', 'a.md');
    const first = w.ws.open('a.md');
    await vi.waitFor(() => expect(reads.signals).toHaveLength(1));
    await w.ws.open('b.md');
    expect(reads.signals[0].aborted).toBe(true);
    reads.release();
    await first;
    expect(w.ws.current.name).toBe('b.md');
    expect(w.els.editor.querySelectorAll('.ProseMirror')).toHaveLength(1);
    expect(w.els.editor.textContent).toBe('text of b');
  });

  test('closing ends what was under way: a choice whose copy is made after it writes nothing more', async () => {
    w = world({ 'a.md': 'one\n', 'b.md': 'other\n' });
    const a = await w.inConflict('a.md', 'theirs\n');
    // Keep mine: the copy of theirs is on its way when the person opens another document.
    const copies = w.server.hold('createDocument');
    const choosing = w.ws.keepMine(a);
    await w.ws.open('b.md');
    expect(a.closed).toBe(true);
    const statusCalls = w.ui.status.show.mock.calls.length;
    copies.release();
    await choosing.catch((err) => expect(err.name).toBe('AbortError'));
    // The copy was made, and shows in the folder; mine was not written over theirs.
    expect(w.server.get('a.md')).toBe('theirs\n');
    expect([...w.server.docs.keys()].some((n) => n.startsWith('a (conflict '))).toBe(true);
    expect(w.toasts.map((t) => t.text).filter((t) => t.startsWith('Kept yours'))).toEqual([]);
    // The old session tells the page nothing any more.
    a.session.setState('unsaved');
    expect(w.ui.status.show.mock.calls.length).toBe(statusCalls);
    expect(w.ws.current.name).toBe('b.md');
  });

  test("a toast whose action is for a document goes when it closes, and another toast shown since stays", () => {
    const el = document.body.appendChild(document.createElement('div'));
    const toast = createToast(el);
    const a = new OpenDocument('a.md');
    toast('Took the other version.', { label: 'Undo', run: () => {} }, a);
    a.close();
    expect(el.hidden).toBe(true);
    const b = new OpenDocument('b.md');
    toast('For b.', { label: 'Undo', run: () => {} }, b);
    toast('Something else.');
    b.close();
    expect(el.hidden).toBe(false);
    expect(el.textContent).toBe('Something else.');
  });

  test("a toast's undo for a document closed since does nothing", async () => {
    w = world({ 'a.md': 'one\n', 'b.md': 'other\n' });
    const a = await w.inConflict('a.md', 'theirs\n');
    await w.ws.takeTheirs(a);
    const undo = w.toasts.at(-1).action;
    expect(undo.label).toBe('Undo');
    await w.ws.open('b.md');
    const before = new Map(w.server.docs);
    await undo.run();
    expect(new Map(w.server.docs)).toEqual(before);
    expect(a.session.state).toBe('saved');
    expect(w.ws.current.name).toBe('b.md');
    expect(w.ui.banners).toBeDefined();
    expect(document.querySelectorAll('.banner[data-key="conflict"]')).toHaveLength(0);
  });

  test('leaving a document for the welcome page saves what was typed first', async () => {
    w = world({ 'a.md': 'one\n' });
    await w.ws.open('a.md');
    w.type('typed ');
    w.ws.current.session.changed();
    await w.ws.leave();
    expect(w.ws.current).toBeNull();
    expect(w.server.get('a.md')).toBe('typed one\n');
  });
});
