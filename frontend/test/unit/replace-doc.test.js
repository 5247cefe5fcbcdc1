import { describe, expect, test } from 'vitest';
import { createMarkdownEditor } from '../../src/editor/markdown-editor.js';
import { editorPerTest } from '../support/editor-root.js';

const t = editorPerTest();
let editor;

const doc = () => editor.view.state.doc;

describe('replacing the document', () => {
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
    expect(editor.serialize()).toBe('first\n\nsecond\n\nthird, theirs\n');
  });

  test('an undoable replacement is one undo step, apart from the typing around it', async () => {
    editor = await t.make('first\n');
    const view = editor.view;
    view.dispatch(view.state.tr.insertText('a', 1));
    editor.setText('replaced\n', { addToHistory: true });
    view.dispatch(view.state.tr.insertText('b', 1));
    editor.run('undo');
    expect(editor.serialize()).toBe('replaced\n');
    editor.run('undo');
    expect(editor.serialize()).toBe('afirst\n');
  });
});
