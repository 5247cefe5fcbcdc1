import { describe, expect, test } from 'vitest';
import { createMarkdownEditor } from '../../src/editor/markdown-editor.js';
import { editorPerTest } from '../support/editor-root.js';

const t = editorPerTest();
let editor;

const doc = () => editor.view.state.doc;

// setText: another version of the file put in the editor (a change on disk,
// a merge, a restore), as a text edit of what differs.
describe('putting another text in', () => {
  test('only what differs is replaced: the other blocks keep their nodes', async () => {
    editor = await t.make('# Title\n\nfirst\n\nsecond\n\n- a\n- b\n');
    const [title, first, , list] = [0, 1, 2, 3].map((i) => doc().child(i));
    editor.setText('# Title\n\nfirst\n\nsecond, changed\n\n- a\n- b\n');
    expect(doc().child(2).textContent).toBe('second, changed');
    expect(doc().child(0)).toBe(title);
    expect(doc().child(1)).toBe(first);
    expect(doc().child(3)).toBe(list);
  });

  test.each([
    ['text repeated at the change', 'aa\n', 'aaa\n'],
    ['a block removed between equal ones', 'x\n\ny\n\nx\n', 'x\n\nx\n'],
    ['everything different', '# one\n', '> two\n\n```\nthree\n```\n'],
    ['to nothing', 'one\n\ntwo\n', ''],
  ])('%s', async (_, from, to) => {
    editor = await t.make(from);
    editor.setText(to);
    const fresh = document.createElement('div');
    const other = await createMarkdownEditor(fresh, to);
    expect(doc().toJSON()).toEqual(other.view.state.doc.toJSON()); // two schemas: compared as data
    await other.destroy();
  });

  test('a change from elsewhere leaves the undo of earlier typing in other blocks working', async () => {
    editor = await t.make('first\n\nsecond\n\nthird\n');
    const view = editor.view;
    view.dispatch(view.state.tr.insertText('my ', 1));
    editor.setText('my first\n\nsecond\n\nthird, theirs\n');
    editor.run('undo');
    expect(editor.text()).toBe('first\n\nsecond\n\nthird, theirs\n');
  });

  test('and of typing after the place it changed, and redo is gone', async () => {
    editor = await t.make('first\n\nsecond\n\nthird\n');
    const view = editor.view;
    const third = view.state.doc.content.size - 1;
    view.dispatch(view.state.tr.insertText(' mine', third));
    editor.setText('first, theirs\n\nsecond\n\nthird mine\n');
    expect(editor.view.state.doc.child(2).textContent).toBe('third mine');
    editor.run('undo');
    expect(editor.text()).toBe('first, theirs\n\nsecond\n\nthird\n');
    editor.run('redo');
    expect(editor.text()).toBe('first, theirs\n\nsecond\n\nthird mine\n');
  });

  test('typing in the block it changed is no longer undone', async () => {
    editor = await t.make('first\n\nsecond\n');
    const view = editor.view;
    view.dispatch(view.state.tr.insertText('my ', 1));
    editor.setText('my first, theirs\n\nsecond\n');
    editor.run('undo');
    expect(editor.text()).toBe('my first, theirs\n\nsecond\n');
  });

  test('undoing a replacement brings back the text and its front matter, redo the replacement', async () => {
    editor = await t.make('---\na: 1\n---\nbody\n\nmore\n');
    editor.setText('---\na: 2\n---\nbody\n\nmore, changed\n', { addToHistory: true });
    editor.run('undo');
    expect(editor.text()).toBe('---\na: 1\n---\nbody\n\nmore\n');
    editor.run('redo');
    expect(editor.text()).toBe('---\na: 2\n---\nbody\n\nmore, changed\n');
  });

  test('after forgetHistory nothing before is undone', async () => {
    editor = await t.make('first\n');
    const view = editor.view;
    view.dispatch(view.state.tr.insertText('a', 1));
    editor.setText('theirs\n');
    editor.forgetHistory();
    editor.run('undo');
    expect(editor.text()).toBe('theirs\n');
  });

  test('a change of the front matter or the line endings only keeps every node', async () => {
    editor = await t.make('---\na: 1\n---\nbody\n');
    const body = doc().child(0);
    editor.setText('---\na: 2\n---\r\nbody\r\n');
    expect(editor.text()).toBe('---\na: 2\n---\r\nbody\r\n');
    expect(doc().child(0)).toBe(body);
  });

  test('an undoable replacement is one undo step, apart from the typing around it', async () => {
    editor = await t.make('first\n');
    const view = editor.view;
    view.dispatch(view.state.tr.insertText('a', 1));
    editor.setText('replaced\n', { addToHistory: true });
    view.dispatch(view.state.tr.insertText('b', 1));
    editor.run('undo');
    expect(editor.text()).toBe('replaced\n');
    editor.run('undo');
    expect(editor.text()).toBe('afirst\n');
  });
});
