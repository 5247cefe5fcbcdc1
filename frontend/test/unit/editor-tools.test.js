import { describe, expect, test } from 'vitest';
import { TextSelection } from '@milkdown/kit/prose/state';
import { editorPerTest, positionOf } from '../support/editor-root.js';
import { formatState } from '../../src/editor/format-state.js';
import { leaveOnArrowDown, leaveOnArrowUp, leaveOnEnter } from '../../src/editor/code-block-exit.js';
import { leaveTableDown, leaveTableUp } from '../../src/editor/table-tools.js';

const t = editorPerTest();
let editor;

async function load(markdown) {
  editor = await t.make(markdown);
  return editor.view;
}

/** Puts the caret right after the first occurrence of `text` (at its start with `atStart`). */
function caret(text, atStart = false) {
  const view = editor.view;
  const at = positionOf(view.state.doc, text, { end: !atStart });
  view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, at)));
}

const TABLE = '| h1 | h2 |\n| --- | --- |\n| a1 | a2 |\n| b1 | b2 |\n';

describe('table tools', () => {
  test.each([
    ['a row under the header', 'a1', 'deleteRow', [['h1', 'h2'], ['b1', 'b2']]],
    ['the header: the next row becomes it', 'h2', 'deleteRow', [['a1', 'a2'], ['b1', 'b2']]],
    ['a column', 'b2', 'deleteCol', [['h1'], ['a1'], ['b1']]],
  ])('deleting %s', async (_, at, tool, rows) => {
    await load(TABLE);
    caret(at);
    editor.run(tool);
    const table = editor.view.state.doc.firstChild;
    expect(table.firstChild.type.name).toBe('table_header_row');
    expect(table.firstChild.firstChild.type.name).toBe('table_header');
    const cells = [];
    table.forEach((row) => {
      const r = [];
      row.forEach((cell) => r.push(cell.textContent));
      cells.push(r);
    });
    expect(cells).toEqual(rows);
  });

  test.each([
    ['the last row under the header', '| h |\n| --- |\n| a |\n\nafter\n', 'a', 'deleteRow'],
    ['the last column', '| h |\n| --- |\n| a |\n| b |\n\nafter\n', 'b', 'deleteCol'],
  ])('deleting %s deletes the table', async (_, markdown, at, tool) => {
    await load(markdown);
    caret(at);
    editor.run(tool);
    expect(editor.serialize()).toBe('after\n');
  });

  test.each([
    ['a row: the caret goes to its cell below', 'a2', 'rowAfter', [['h1', 'h2'], ['a1', 'a2'], ['', 'X'], ['b1', 'b2']]],
    ['a column: the caret goes to its cell on the right', 'a1', 'colAfter', [['h1', '', 'h2'], ['a1', 'X', 'a2'], ['b1', '', 'b2']]],
  ])('adding %s', async (_, at, tool, rows) => {
    await load(TABLE);
    caret(at);
    editor.run(tool);
    editor.view.dispatch(editor.view.state.tr.insertText('X'));
    const cells = [];
    editor.view.state.doc.firstChild.forEach((row) => {
      const r = [];
      row.forEach((cell) => r.push(cell.textContent));
      cells.push(r);
    });
    expect(cells).toEqual(rows);
  });

  test('alignment is set for the whole column, written in the alignment row, and taken off again', async () => {
    await load(TABLE);
    caret('a2');
    editor.run('alignCenter');
    const column = [];
    editor.view.state.doc.firstChild.forEach((row) => column.push(row.child(1).attrs.alignment));
    expect(column).toEqual(['center', 'center', 'center']);
    expect(editor.serialize().split('\n')[1]).toMatch(/^\|\s*:?-+:?\s*\|\s*:-+:\s*\|$/);
    expect(formatState(editor.view.state).align).toBe('center');
    editor.run('alignCenter');
    expect(formatState(editor.view.state).align).toBeNull();
    expect(editor.serialize().split('\n')[1]).toMatch(/\|\s*-+\s*\|$/);
  });
});

describe('format state', () => {
  const DOC = '## Head\n\nplain **strong** and *em* and `code` and [link](/x)\n\n1. one\n\n- [ ] task\n\n- bullet\n\n> quoted\n\n```\ncode block\n```\n\n' + TABLE;
  test.each([
    ['Head', ['h2']],
    ['plain', ['paragraph']],
    ['stro', ['paragraph', 'bold']],
    ['em', ['paragraph', 'italic']],
    ['cod', ['paragraph', 'code']],
    ['lin', ['paragraph', 'link']],
    ['one', ['paragraph', 'orderedList']],
    ['task', ['paragraph', 'task']],
    ['bullet', ['paragraph', 'bulletList']],
    ['quoted', ['paragraph', 'quote']],
    ['code block', ['codeBlock']],
    ['b1', ['paragraph', 'table']],
  ])('at "%s"', async (text, on) => {
    await load(DOC);
    caret(text);
    const state = formatState(editor.view.state);
    const pressed = Object.keys(state).filter((k) => state[k] === true);
    expect(pressed.sort()).toEqual([...on].sort());
  });

  test('a selection is bold only when all of it is', async () => {
    await load('one **two** three\n');
    const view = editor.view;
    const sel = (from, to) => view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, from, to)));
    sel(5, 8);
    expect(formatState(view.state).bold).toBe(true);
    sel(2, 8);
    expect(formatState(view.state).bold).toBe(false);
  });
});

describe('leaving a code block', () => {
  test('a second Enter on an empty last line makes a paragraph below, without the empty line', async () => {
    const view = await load('```\nx\n```\n');
    caret('x');
    view.dispatch(view.state.tr.insertText('\n'));
    expect(leaveOnEnter(view.state, view.dispatch)).toBe(true);
    view.dispatch(view.state.tr.insertText('after'));
    expect(editor.serialize()).toBe('```\nx\n```\n\nafter\n');
  });

  test('Enter elsewhere in a code block is a new line', async () => {
    const view = await load('```\nx\n\ny\n```\n');
    caret('x');
    expect(leaveOnEnter(view.state, view.dispatch)).toBe(false);
    caret('y');
    expect(leaveOnEnter(view.state, view.dispatch)).toBe(false);
  });

  test('ArrowDown on the last line makes a paragraph below only when nothing is there', async () => {
    const view = await load('```\nx\ny\n```\n');
    caret('x');
    expect(leaveOnArrowDown(view.state, view.dispatch)).toBe(false);
    caret('y', true);
    expect(leaveOnArrowDown(view.state, view.dispatch)).toBe(true);
    view.dispatch(view.state.tr.insertText('below'));
    expect(editor.serialize()).toBe('```\nx\ny\n```\n\nbelow\n');
    caret('y');
    expect(leaveOnArrowDown(view.state, view.dispatch)).toBe(false); // the paragraph is there to move to
  });

  test('ArrowUp on the first line makes a paragraph above only when nothing is there', async () => {
    const view = await load('```\nx\ny\n```\n');
    caret('y');
    expect(leaveOnArrowUp(view.state, view.dispatch)).toBe(false);
    caret('x');
    expect(leaveOnArrowUp(view.state, view.dispatch)).toBe(true);
    view.dispatch(view.state.tr.insertText('above'));
    expect(editor.serialize()).toBe('above\n\n```\nx\ny\n```\n');
    caret('x');
    expect(leaveOnArrowUp(view.state, view.dispatch)).toBe(false);
  });

  test('in a list item, the paragraph goes inside the item', async () => {
    const view = await load('- item\n\n  ```\n  x\n  ```\n');
    caret('x');
    expect(leaveOnArrowDown(view.state, view.dispatch)).toBe(true);
    view.dispatch(view.state.tr.insertText('more'));
    const item = view.state.doc.firstChild.firstChild;
    const parts = [];
    item.forEach((n) => parts.push(`${n.type.name}:${n.textContent}`));
    expect(parts).toEqual(['paragraph:item', 'code_block:x', 'paragraph:more']);
  });
});

describe('leaving a table at the edge of the document', () => {
  const TWO = '| h1 | h2 |\n| --- | --- |\n| a1 | a2 |\n';
  test.each([
    ['ArrowDown in the last row, in any cell', 'a1', leaveTableDown, (t) => `${t}\nnew\n`],
    ['ArrowUp in the header, in any cell', 'h2', leaveTableUp, (t) => `new\n\n${t}`],
  ])('%s makes a paragraph there, once', async (_, at, key, expected) => {
    const view = await load(TWO);
    const table = editor.serialize();
    caret(at);
    expect(key(view.state, view.dispatch)).toBe(true);
    view.dispatch(view.state.tr.insertText('new'));
    expect(editor.serialize()).toBe(expected(table));
    caret(at);
    expect(key(view.state, view.dispatch)).toBe(false); // the paragraph is there to move to
  });

  test('other rows move within the table', async () => {
    const view = await load(TABLE);
    caret('a2');
    expect(leaveTableDown(view.state, view.dispatch)).toBe(false);
    expect(leaveTableUp(view.state, view.dispatch)).toBe(false);
  });

  test('Tab in the last cell adds a row and goes into its first cell; elsewhere it goes to the next cell', async () => {
    const view = await load(TWO);
    caret('a2');
    const tab = () => view.someProp('handleKeyDown', (f) => f(view, new KeyboardEvent('keydown', { key: 'Tab' })));
    expect(tab()).toBe(true);
    view.dispatch(view.state.tr.insertText('X'));
    expect(tab()).toBe(true);
    view.dispatch(view.state.tr.insertText('Y'));
    const cells = [];
    view.state.doc.firstChild.forEach((row) => {
      const r = [];
      row.forEach((cell) => r.push(cell.textContent));
      cells.push(r);
    });
    expect(cells).toEqual([['h1', 'h2'], ['a1', 'a2'], ['X', 'Y']]);
  });
});
