// Faults that random editing (test/support/edit-fuzz.js) found, each as the
// smallest note and keystrokes that showed it.
import { describe, expect, test } from 'vitest';
import { TextSelection } from '@milkdown/kit/prose/state';
import { editorPerTest } from '../support/editor-root.js';
import { press, typeChar } from '../support/edit-fuzz.js';

const t = editorPerTest();

const caretAt = (view, pos) => view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, pos)));

describe('Delete at the start of a block deletes forward, as everywhere', () => {
  test.each([
    ['a heading keeps its level', '# Head\n\npara\n', 1, 'heading'],
    ['a list item stays in its list', '- item\n- two\n', 3, 'bullet_list'],
  ])('%s', async (_what, text, pos, type) => {
    const ed = await t.make(text);
    caretAt(ed.view, pos);
    // The editor leaves the key to the browser, which deletes the next character.
    expect(press(ed.view, 'Delete')).toBe(false);
    expect(ed.view.state.doc.firstChild.type.name).toBe(type);
    expect(ed.text()).toBe(text);
  });
});
