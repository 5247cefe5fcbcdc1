// The source layer: every change the person makes is a text edit of the
// file at the place it maps to (src/editor/source/).
import { describe, expect, test } from 'vitest';
import { TextSelection } from '@milkdown/kit/prose/state';
import { editorPerTest, positionOf } from '../support/editor-root.js';
import { typeAt } from '../support/passes.js';

const t = editorPerTest();

/** Presses `key` in the editor as the keyboard does (the DOM event first). */
function press(view, key) {
  view.dom.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
}

describe('smoke', () => {
  test('typing in a paragraph', async () => {
    const ed = await t.make('# Title\n\nsome &amp; text here\n');
    const at = positionOf(ed.view.state.doc, 'text', { end: true });
    typeAt(ed.view, at, ' more');
    expect(ed.text()).toBe('# Title\n\nsome &amp; text more here\n');
  });
});

describe('Enter inside a paragraph: the text split off keeps its bytes', () => {
  // [what, file, Enter after, file after Enter and "X"]
  test.each([
    ['a paragraph', 'see &amp; [x][] and `c` here\n\n[x]: /u\n', 'see ', 'see \n\nX&amp; [x][] and `c` here\n\n[x]: /u\n'],
    ['inside emphasis, closed and opened again', 'a *b c* d\n', 'b', 'a *b*\n\n *Xc* d\n'],
    ['after a space inside strong', '**a b**\n', 'a ', '**a** \n\n**Xb**\n'],
    ['a quote', '> quoted &lt; text\n> more\n', 'quoted ', '> quoted \n>\n> X&lt; text\n> more\n'],
    ['a bullet item: a new item with its marker', '* one &copy; two\n* three\n', 'one ', '* one \n* X&copy; two\n* three\n'],
    ['a numbered item: the items after it count on', '1. one &copy; two\n2. three\n3. four\n', 'one ', '1. one \n2. X&copy; two\n3. three\n4. four\n'],
    ['a list numbered 1. throughout', '1. one two\n1. three\n', 'one ', '1. one \n1. Xtwo\n1. three\n'],
    ['numbers that do not count up stay', '3. one two\n7. three\n', 'one ', '3. one \n4. Xtwo\n7. three\n'],
    ['a task item: a new task', '- [x] task one\n', 'task ', '- [x] task \n- [ ] Xone\n'],
    ['a nested item', '- a\n  - b c\n', 'b ', '- a\n  - b \n  - Xc\n'],
  ])('%s', async (_what, raw, after, expected) => {
    const ed = await t.make(raw);
    const { view } = ed;
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, positionOf(view.state.doc, after, { end: true }))));
    press(view, 'Enter');
    typeAt(view, view.state.selection.from, 'X');
    expect(ed.text()).toBe(expected);
    ed.run('undo');
    ed.run('undo');
    expect(ed.text()).toBe(raw);
  });

  test('inside a link Enter does what the editor does: the link is written again', async () => {
    const ed = await t.make('see [a b](/u) c\n');
    const { view } = ed;
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, positionOf(view.state.doc, 'a', { end: true }))));
    press(view, 'Enter');
    expect(view.state.doc.childCount).toBe(2);
    expect(ed.text()).toBe('see [a](/u)\n\n [b](/u) c\n');
  });
});

describe('front matter typed at the top of a note', () => {
  test('is the file’s front matter once closed: out of the view, told, and one undo step', async () => {
    const ed = await t.make('Some text.\n');
    const { view } = ed;
    let told = 0;
    t.root.addEventListener('scribbet-front-matter', () => told++);
    view.dispatch(view.state.tr.insert(0, view.state.schema.nodes.paragraph.create()));
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, 1)));
    for (const part of ['---', '\n', 'title: x', '\n']) {
      if (part === '\n') press(view, 'Enter');
      else typeAt(view, view.state.selection.from, part);
    }
    expect(told).toBe(0);
    typeAt(view, view.state.selection.from, '---');
    expect(ed.text()).toBe('---\n\ntitle: x\n\n---\n\nSome text.\n');
    expect(told).toBe(1);
    expect(view.state.doc.textContent).toBe('Some text.');
    ed.run('undo');
    expect(ed.text()).toBe('---\n\ntitle: x\n\n---\n\nSome text.\n');
    expect(view.state.doc.textContent).toContain('title: x');
    expect(told).toBe(2);
  });
});

describe('Enter after Markdown that needs what comes after it', () => {
  // [what, file, typed in a new line after its first block, typed after Enter, file after]
  test.each([
    ['a fence: its closing fence', 'intro\n\nlater\n', '```js', 'x', 'intro\n\n```js\nx\n```\n\nlater\n'],
    ['a fence in a list item, its info string typed too', '- a\n\nlater\n', '```js', 'y', '- a\n- ```js\n  y\n  ```\n\nlater\n'],
    ['a header row: a delimiter row and a row, as wide as its cells', 'intro\n', '| a | bb |', '1', 'intro\n\n| a | bb |\n| - | -- |\n| 1  |    |\n'],
    ['a header row in a quote', '> q\n', '| Name | Role |', 'A', '> q\n>\n> | Name | Role |\n> | ---- | ---- |\n> | A     |      |\n'],
  ])('%s', async (_what, raw, typed, more, expected) => {
    const ed = await t.make(raw);
    const { view } = ed;
    let end = -1;
    view.state.doc.descendants((n, p) => {
      if (end < 0 && n.isText) end = p + n.nodeSize;
    });
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, end)));
    press(view, 'Enter');
    typeAt(view, view.state.selection.from, typed);
    press(view, 'Enter');
    typeAt(view, view.state.selection.from, more);
    expect(ed.text()).toBe(expected);
  });
});

describe('Backspace at the start of a paragraph, Delete at the end: the two texts join, each keeping its bytes', () => {
  // [what, file, the text the caret goes before (Backspace) or after (Delete), key, file after]
  test.each([
    ['two paragraphs', 'a &amp; *b*\n\nc \\* [d][]\n\n[d]: /d\n', 'c ', 'Backspace', 'a &amp; *b*c \\* [d][]\n\n[d]: /d\n'],
    ['a heading and a paragraph', '## Head ##\n\ntext\n', 'text', 'Backspace', '## Headtext\n'],
    ['in a quote', '> one\n>\n> two\n', 'two', 'Backspace', '> onetwo\n'],
    ['in a list item', '- one\n\n  two\n', 'two', 'Backspace', '- onetwo\n'],
    ['Delete at the end', 'one\n\ntwo &copy;\n', 'one', 'Delete', 'onetwo &copy;\n'],
  ])('%s', async (_what, raw, text, key, expected) => {
    const ed = await t.make(raw);
    const { view } = ed;
    const at = positionOf(view.state.doc, text, { end: key === 'Delete' });
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, at)));
    press(view, key);
    expect(ed.text()).toBe(expected);
    ed.run('undo');
    expect(ed.text()).toBe(raw);
  });

  test('a definition between the two goes on after them', async () => {
    const ed = await t.make('a\n\n[d]: /d\n\nb [d]\n');
    const { view } = ed;
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, positionOf(view.state.doc, 'b'))));
    press(view, 'Backspace');
    expect(ed.text()).toBe('ab [d]\n\n[d]: /d\n');
  });
});

describe('typing in places that were rewritten before', () => {
  // [what, file, [text to type after, typed]..., file after]
  test.each([
    ['a heading right above a list, and its first item', '## H\n- one\n- two\n', [['H', 'ead'], ['one', ' 1']], '## Head\n- one 1\n- two\n'],
    ['a paragraph right above a list, and its last item', 'Steps\n1. a\n2. b\n', [['Steps', ':'], ['b', 'c']], 'Steps:\n1. a\n2. bc\n'],
    ['strikethrough typed with one tilde', 'text\n', [['text', ' ~x~ y']], 'text ~x~ y\n'],
    ['an inline note beside footnotes', 'A[^1] and ^[inline].\n\n[^1]: note\n', [['inline].', ' More']], 'A[^1] and ^[inline]. More\n\n[^1]: note\n'],
    ['a CRLF note: Enter splits with its line endings', 'one two\r\n\r\nend\r\n', [['one', '\n']], 'one\r\n\r\n two\r\n\r\nend\r\n'],
  ])('%s', async (_what, raw, typing, expected) => {
    const ed = await t.make(raw);
    const { view } = ed;
    for (const [after, typed] of typing) {
      view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, positionOf(view.state.doc, after, { end: true }))));
      if (typed === '\n') press(view, 'Enter');
      else typeAt(view, view.state.selection.from, typed);
    }
    expect(ed.text()).toBe(expected);
  });
});
