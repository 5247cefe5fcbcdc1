// Faults that random editing (test/support/edit-fuzz.js) found, each as the
// smallest note and keystrokes that showed it.
import { describe, expect, test } from 'vitest';
import { TextSelection } from '@milkdown/kit/prose/state';
import { editorPerTest, positionOf } from '../support/editor-root.js';
import { deleteKey, paste, press, typeChar } from '../support/edit-fuzz.js';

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

describe('a block written again after typing before it takes the document’s conventions', () => {
  test('its bullets are read where the list is now, not where it was', async () => {
    const ed = await t.make('Intro.\n\n+ one\n+ two\n');
    const { view } = ed;
    caretAt(view, 1);
    for (const ch of 'Some ') typeChar(view, ch);
    // The toolbar's list command on the paragraph writes a new list.
    caretAt(view, 3);
    ed.run('bulletList');
    expect(ed.text()).toBe('+ Some Intro.\n\n+ one\n+ two\n');
  });
});

describe('definitions in a block that goes', () => {
  test('Enter in a quote that holds only a definition takes the quote out, and the definition stays', async () => {
    const ed = await t.make('[foo]\n> [foo]: /url\n');
    const { view } = ed;
    // The quote shows as an empty paragraph: Enter there lifts it out.
    caretAt(view, 7);
    press(view, 'Enter');
    expect(ed.text()).toBe('[foo]\n\n[foo]: /url\n');
    expect(view.state.doc.firstChild.toString()).toBe('paragraph(link("foo"))');
  });
});

describe('a change of the definitions reads the references again with the new ones', () => {
  test('a definition pasted, then the file changed around it by another program', async () => {
    const ed = await t.make('003. ok\n');
    const { view } = ed;
    caretAt(view, positionOf(view.state.doc, 'ok'));
    paste(view, '[r]:');
    expect(ed.text()).toBe('003. [r]:ok\n');
    ed.setText('> o 003. [r]:ok\n', { addToHistory: true });
    expect(ed.text()).toBe('> o 003. [r]:ok\n');
    expect(view.state.doc.toString()).toBe('doc(blockquote(paragraph("o 003. [r]:ok")))');
  });
});

describe('undo after a block shown as typed is read', () => {
  test('an empty note, Enter, a space typed, then undo and redo', async () => {
    const ed = await t.make('');
    const { view } = ed;
    caretAt(view, 1);
    press(view, 'Enter');
    caretAt(view, 1);
    typeChar(view, ' ');
    expect(ed.text()).toBe(' \n');
    // Undo first shows what the space means (no block), then goes back.
    ed.run('undo');
    expect(ed.text()).toBe('');
    expect(view.state.doc.childCount).toBe(1);
    ed.run('redo');
    expect(ed.text()).toBe(' \n');
  });
});

describe('undo after an opening fence typed takes in the blocks it read into the code', () => {
  test.each([
    ['typed at the start of a paragraph with one after it', '[f\n\noo [bar](/uri)\n', '[f', '```[f\n\noo [bar](/uri)\n'],
    ['typed into a paragraph after a heading, with one after it', '# H\n\ny\n\nz\n', 'y', '# H\n\n```y\n\nz\n'],
  ])('%s', async (_what, text, at, typed) => {
    const ed = await t.make(text);
    const { view } = ed;
    const opened = view.state.doc.toString();
    caretAt(view, positionOf(view.state.doc, at));
    for (const ch of '```') typeChar(view, ch);
    expect(ed.text()).toBe(typed);
    // The caret moves on: the fence now holds the blocks after it.
    caretAt(view, view.state.doc.content.size - 1);
    expect(view.state.doc.toString()).toContain('code_block');
    ed.run('undo');
    expect(ed.text()).toBe(text);
    expect(view.state.doc.toString()).toBe(opened);
    ed.run('redo');
    expect(ed.text()).toBe(typed);
  });
});

describe('typing where the caret is after a block was emptied', () => {
  test('Delete takes the last character of a paragraph, then typing at the end of the one before', async () => {
    const ed = await t.make('Foo\nbar\n\nb\n');
    const { view } = ed;
    caretAt(view, view.state.doc.content.size - 2);
    deleteKey(view, 1);
    expect(ed.text()).toBe('Foo\nbar\n\n\n');
    caretAt(view, positionOf(view.state.doc, 'bar', { end: true }));
    typeChar(view, 'c');
    expect(ed.text()).toBe('Foo\nbarc\n\n\n');
  });

  test('a space and a letter typed into a list item’s paragraph that a deletion emptied', async () => {
    const ed = await t.make('1. b\n\n   c\n');
    const { view } = ed;
    caretAt(view, positionOf(view.state.doc, 'c', { end: true }));
    deleteKey(view, -1);
    for (const ch of ' d') typeChar(view, ch);
    expect(view.state.doc.toString()).toBe('doc(ordered_list(list_item(paragraph("b"), paragraph("d"))))');
  });
});

describe('typing into an empty paragraph that Enter made before a block', () => {
  // [what, file, the text Enter is pressed at the start of, file after "x"]
  test.each([
    ['after a definition, before a paragraph', '[d]: #d\n\nm\n', 'm', '[d]: #d\n\nx\n\nm\n'],
    ['after indented code, before the paragraph on the next line', '    foo\nbar\n', 'bar', '    foo\n\nx\n\nbar\n'],
  ])('%s: the new paragraph is a block of its own', async (_what, text, at, typed) => {
    const ed = await t.make(text);
    const { view } = ed;
    caretAt(view, positionOf(view.state.doc, at));
    press(view, 'Enter');
    caretAt(view, positionOf(view.state.doc, at) - 2);
    typeChar(view, 'x');
    expect(ed.text()).toBe(typed);
    expect(view.state.doc.toString()).toContain('paragraph("x")');
  });
});

describe('typing into an empty heading', () => {
  test.each([
    ['a heading of only its marker', '#\n', '# ab\n'],
    ['a heading with a closing sequence', '### ###\n', '### ab ###\n'],
    ['a heading with its space', '## \n', '## ab\n'],
  ])('%s: the text is the heading’s', async (_what, text, typed) => {
    const ed = await t.make(text);
    const { view } = ed;
    caretAt(view, 1);
    for (const ch of 'ab') typeChar(view, ch);
    expect(ed.text()).toBe(typed);
    expect(view.state.doc.firstChild.toString()).toBe('heading("ab")');
  });

  test('a heading emptied by Backspace, then typed into', async () => {
    const ed = await t.make('#[foo][bar]\n\n[bar]: /url\n');
    const { view } = ed;
    caretAt(view, positionOf(view.state.doc, 'foo', { end: true }));
    for (let i = 0; i < 3; i++) deleteKey(view, -1);
    expect(ed.text()).toBe('#\n\n[bar]: /url\n');
    typeChar(view, 'b');
    expect(ed.text()).toBe('# b\n\n[bar]: /url\n');
  });
});

describe('moving the caret out of a block shown as typed', () => {
  test('to the empty paragraph above it: what is typed there goes there', async () => {
    const ed = await t.make('');
    const { view } = ed;
    caretAt(view, 1);
    press(view, 'Enter');
    typeChar(view, '#');
    expect(ed.text()).toBe('#\n');
    // The "#" line is a heading once the caret leaves it.
    caretAt(view, 1);
    typeChar(view, 'v');
    expect(view.state.doc.toString()).toBe('doc(paragraph("v"), heading)');
    expect(ed.text()).toBe('v\n\n#\n');
  });
});

describe('typing on after Backspace at the end of a line', () => {
  test('the space before what was deleted stays before what is typed', async () => {
    const ed = await t.make('Hot pan.\n');
    const { view } = ed;
    caretAt(view, positionOf(view.state.doc, 'pan.', { end: true }));
    for (const ch of ' then [[W') typeChar(view, ch);
    for (let i = 0; i < 3; i++) deleteKey(view, -1);
    for (const ch of '[[x') typeChar(view, ch);
    expect(ed.text()).toBe('Hot pan. then [[x\n');
  });
});

describe('a definition that goes or comes changes the references elsewhere', () => {
  // [what, file, the text put in, the first block then]
  test.each([
    ['text after a definition’s destination: no definition, no link', '[foo]\n\n[foo]: /bar\n', '[foo]\n\n[foo]: /bar - o\n', 'paragraph("[foo]")'],
    ['the text taken away again: the link is back', '[foo]\n\n[foo]: /bar - o\n', '[foo]\n\n[foo]: /bar\n', 'paragraph(link("foo"))'],
  ])('%s', async (_what, text, next, first) => {
    const ed = await t.make(text);
    ed.setText(next, { addToHistory: false });
    expect(ed.view.state.doc.firstChild.toString()).toBe(first);
  });

  test('a definition typed after its reference makes the reference a link', async () => {
    const ed = await t.make('see [x] here\n\n');
    const { view } = ed;
    caretAt(view, view.state.doc.content.size - 1);
    press(view, 'Enter');
    for (const ch of '[x]: /u') typeChar(view, ch);
    caretAt(view, 1);
    expect(ed.text()).toBe('see [x] here\n\n[x]: /u\n\n');
    expect(view.state.doc.firstChild.toString()).toBe('paragraph("see ", link("x"), " here")');
  });
});

describe('a text put in by another program', () => {
  test('a quote put between two definitions, in a note of only definitions, shows', async () => {
    const ed = await t.make('[a]: /a\n\n[b]: /b\n\n');
    ed.setText('[a]: /a\n\n\n> o\n\n[b]: /b\n\n', { addToHistory: false });
    expect(ed.view.state.doc.toString()).toBe('doc(blockquote(paragraph("o")))');
  });
});

describe('Enter in a block shown as typed that means nothing', () => {
  test('a tab typed over the only character of a note, then Enter', async () => {
    const ed = await t.make('');
    const { view } = ed;
    caretAt(view, 1);
    typeChar(view, '~');
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, 1, 2)));
    typeChar(view, '\t');
    expect(() => press(view, 'Enter')).not.toThrow();
    expect(ed.text()).toBe('\t\n');
  });
});

describe('typing into a cell a short table row does not have', () => {
  // [what, file, file after "x" typed into the row's second cell]
  test.each([
    ['a row with its closing pipe', '| a | b |\n|---|---|\n| 1 |\n', '| a | b |\n|---|---|\n| 1 | x |\n'],
    ['a line that goes on the table without pipes', '| a | b |\n| - | - |\n| 1 | 2 |\nlazy\n', '| a | b |\n| - | - |\n| 1 | 2 |\nlazy | x\n'],
  ])('%s: only that row gets the cell', async (_what, text, typed) => {
    const ed = await t.make(text);
    const { view } = ed;
    let cell = -1;
    view.state.doc.descendants((node, pos) => {
      if (node.type.name === 'table_row') cell = pos + 1 + node.firstChild.nodeSize + 2;
    });
    caretAt(view, cell);
    typeChar(view, 'x');
    expect(ed.text()).toBe(typed);
  });
});

describe('Shift+Enter in a heading', () => {
  test('an ATX heading is one line: nothing is written, and typing goes on in it', async () => {
    const ed = await t.make('# Head\n');
    const { view } = ed;
    caretAt(view, positionOf(view.state.doc, 'Head', { end: true }));
    expect(press(view, 'Shift-Enter')).toBe(true);
    typeChar(view, 's');
    expect(ed.text()).toBe('# Heads\n');
  });

  test('a setext heading can hold a line break', async () => {
    const ed = await t.make('Head\n====\n');
    const { view } = ed;
    caretAt(view, positionOf(view.state.doc, 'Head', { end: true }));
    press(view, 'Shift-Enter');
    typeChar(view, 's');
    expect(ed.text()).toBe('Head  \ns\n====\n');
    expect(view.state.doc.firstChild.toString()).toBe('heading("Head", hardbreak, "s")');
  });
});

describe('typing inside code in a table cell', () => {
  test('code holding an escaped pipe, in a table with a short row: only what is typed goes in, and a typed pipe is escaped', async () => {
    const text = '| Expression | Means |\n| ---------- | ----- |\n| `a \\| b` | c |\nlazy row\n';
    const ed = await t.make(text);
    const { view } = ed;
    caretAt(view, positionOf(view.state.doc, 'a | b', { end: true }) - 2);
    for (const ch of 'x|') typeChar(view, ch);
    expect(ed.text()).toBe('| Expression | Means |\n| ---------- | ----- |\n| `a \\|x\\| b` | c |\nlazy row\n');
  });
});

describe('Delete beside an empty line takes the line out and leaves the blocks after it as they are', () => {
  test.each([
    // Enter at the end of a quote, then Delete: the quote after is not pulled in.
    ['in the last line of a quote, before another quote', '> foo\n\n> bar\n', 'foo', true, '> foo\n\n> bar\n', 'doc(blockquote(paragraph("foo")), blockquote(paragraph("bar")))'],
    // An empty item before a list of other markers: that list keeps its own.
    ['in an empty last item, before another list', '- c\n-\n\n* d\n', 'c', false, '- c\n\n* d\n', 'doc(bullet_list(list_item(paragraph("c"))), bullet_list(list_item(paragraph("d"))))'],
    ['at the end of an item before an empty one', '- c\n-\n\n* d\n', 'c', false, '- c\n\n* d\n', 'doc(bullet_list(list_item(paragraph("c"))), bullet_list(list_item(paragraph("d"))))'],
  ])('%s', async (what, text, after, enter, written, doc) => {
    const ed = await t.make(text);
    const { view } = ed;
    caretAt(view, positionOf(view.state.doc, after, { end: true }));
    if (enter) press(view, 'Enter');
    else if (what.startsWith('in ')) caretAt(view, view.state.selection.head + 4);
    const caret = view.state.selection.head;
    expect(press(view, 'Delete')).toBe(true);
    expect(ed.text()).toBe(written);
    expect(view.state.doc.toString()).toBe(doc);
    if (!what.startsWith('in ')) expect(view.state.selection.head).toBe(caret);
  });
});

describe('Backspace at the start of a list’s first item takes only its marker out', () => {
  test.each([
    // The items after it keep their number and indentation: so the code
    // after the list stays code, not a paragraph of the item.
    ['numbered, indented items, code after', '1. a\n  2. b\n\n    3. c\n', 'a\n\n  2. b\n\n    3. c\n', 'doc(paragraph("a"), ordered_list(list_item(paragraph("b"))), code_block("3. c"))', 2],
    ['an indented list: the indentation stays', ' 1. a\n 2. b\n', ' a\n\n 2. b\n', 'doc(paragraph("a"), ordered_list(list_item(paragraph("b"))))', 2],
    ['bullets after a paragraph', 'x\n\n* a\n* b\n', 'x\n\na\n\n* b\n', 'doc(paragraph("x"), paragraph("a"), bullet_list(list_item(paragraph("b"))))', null],
  ])('%s', async (_what, text, lifted, doc, order) => {
    const ed = await t.make(text);
    const { view } = ed;
    caretAt(view, positionOf(view.state.doc, 'a'));
    expect(press(view, 'Backspace')).toBe(true);
    expect(ed.text()).toBe(lifted);
    expect(view.state.doc.toString()).toBe(doc);
    if (order) expect(view.state.doc.child(1).attrs.order).toBe(order);
    expect(view.state.selection.$head.parent.textContent).toBe('a');
    expect(view.state.selection.$head.parentOffset).toBe(0);
  });
});
