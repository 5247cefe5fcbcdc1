import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { TextSelection } from '@milkdown/kit/prose/state';
import { createMarkdownEditor } from '../../src/editor/markdown-editor.js';
import { headingPlace, lineOffset, placeOfLine, slug } from '../../src/editor/goto.js';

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

async function load(raw) {
  editor = await createMarkdownEditor(root, raw);
  return editor.view.state.doc;
}

const RAW = [
  '---', // 1
  'title: notes', // 2
  '---', // 3
  '# Plans', // 4
  '', // 5
  '[ref]: https://example.com/plan', // 6
  '', // 7
  '* buy **milk**', // 8
  '* plan the trip', // 9
  '  and plan the return', // 10
  '', // 11
  'Plan B is a paragraph', // 12
  'where PLAN C hides too', // 13
  '',
].join('\n');

describe('the place of a line of the file', () => {
  test.each([
    // line, query, the text selected (or the block's first text when empty)
    [4, 'plan', 'Plan'],
    [9, 'plan', 'plan'],
    [12, 'plan', 'Plan'],
    // The second line of a paragraph: its own hit, not the first one of the block.
    [13, 'plan', 'PLAN'],
    [10, 'plan', 'plan'],
    [8, 'milk', 'milk'],
  ])('line %i, %j', async (line, query, want) => {
    const doc = await load(RAW);
    const place = placeOfLine(editor, line, query);
    expect(doc.textBetween(place.from, place.to)).toBe(want);
  });

  test('the line of the second hit in a list item lands on the second hit', async () => {
    const doc = await load(RAW);
    const nine = placeOfLine(editor, 9, 'plan');
    const ten = placeOfLine(editor, 10, 'plan');
    expect(ten.from).toBeGreaterThan(nine.from);
  });

  test('front matter and lines past the body have no place; a line between blocks goes to the next', async () => {
    const doc = await load(RAW);
    expect(placeOfLine(editor, 2, 'title')).toBeNull();
    expect(placeOfLine(editor, 99, 'plan')).toBeNull();
    const gap = placeOfLine(editor, 11, '');
    expect(doc.resolve(gap.from).node(1).textContent).toMatch(/^Plan B/);
  });

  test('a line in a block the editor has changed since still finds the nearest block', async () => {
    const raw = 'first\n\nsecond plan\n\nthird\n';
    const doc = await load(raw);
    editor.view.dispatch(editor.view.state.tr.insertText('edited ', 1));
    const place = placeOfLine(editor, 3, 'plan');
    expect(editor.view.state.doc.textBetween(place.from, place.to)).toBe('plan');
    expect(doc).not.toBe(editor.view.state.doc);
  });

  test('the search’s own hits place the caret where they fit the line, else the query is looked for', async () => {
    // The server's folding, not the editor's: "ı" (dotless i) found in "I".
    const doc = await load('first\n\nIı and plan\n');
    const shown = (hits) => {
      const place = placeOfLine(editor, 3, 'plan', hits);
      return doc.textBetween(place.from, place.to);
    };
    expect(shown([[0, 1], [1, 2]])).toBe('I');
    expect(shown([[3, 30]])).toBe('plan');
    expect(shown(null)).toBe('plan');
  });

  test('line offsets', () => {
    expect(lineOffset('a\nbb\nccc', 1)).toBe(0);
    expect(lineOffset('a\nbb\nccc', 3)).toBe(5);
    expect(lineOffset('a\nbb\nccc', 9)).toBe(8);
  });
});

describe('the heading a fragment names', () => {
  test.each([
    ['Second part', 'Second part'],
    ['second-part', 'Second part'],
    ['whats-new', 'What’s new?'],
    ['café-au-lait', 'Café au lait'],
  ])('%j names %j', async (fragment, heading) => {
    const doc = await load('# Top\n\ntext\n\n## Second part\n\n### What’s new?\n\n## Café au lait\n');
    const place = headingPlace(doc, fragment);
    expect(doc.resolve(place.from).parent.textContent).toBe(heading);
  });

  test('no such heading', async () => {
    expect(headingPlace(await load('# Top\n'), 'nope')).toBeNull();
    expect(slug(' Hello, World! ')).toBe('hello-world');
  });
});

describe('taking in another version of the document', () => {
  test('the caret in unchanged text stays, and unchanged blocks are the same nodes', async () => {
    await load('first paragraph\n\nsecond paragraph\n\nthird paragraph\n');
    const view = editor.view;
    let pos = 0;
    view.state.doc.descendants((n, p) => {
      if (n.isText && n.text.startsWith('second')) pos = p + 'second '.length;
    });
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, pos)));
    const third = view.state.doc.child(2);
    editor.setText('first paragraph, changed elsewhere\n\nsecond paragraph\n\nthird paragraph\n');
    const { doc, selection } = view.state;
    expect(doc.child(0).textContent).toBe('first paragraph, changed elsewhere');
    expect(doc.child(2)).toBe(third);
    expect(doc.textBetween(selection.from, selection.from + 'paragraph'.length)).toBe('paragraph');
    expect(doc.resolve(selection.from).parent.textContent).toBe('second paragraph');
  });

  test('a version that repeats the text around the change', async () => {
    await load('a\n\na\n\na\n');
    editor.setText('a\n\na\n\na\n\na\n');
    expect(editor.view.state.doc.childCount).toBe(4);
    editor.setText('a\n');
    expect(editor.view.state.doc.childCount).toBe(1);
    editor.setText('b\n');
    expect(editor.view.state.doc.textContent).toBe('b');
  });
});
