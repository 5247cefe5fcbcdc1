// Writing edited and new blocks in the file's own Markdown, escaping only
// what must be escaped, and input rules that show what the file means.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { TextSelection } from '@milkdown/kit/prose/state';
import { Slice } from '@milkdown/kit/prose/model';
import { createMarkdownEditor, toggleTaskAt } from '../../src/editor/markdown-editor.js';

let root;
let editor;
beforeAll(() => {
  root = document.createElement('div');
  document.body.append(root);
});
afterAll(() => editor?.destroy());

async function load(raw) {
  await editor?.destroy();
  editor = await createMarkdownEditor(root, raw);
  return () => editor.text();
}

/** Types `text` at the selection as a person would: input rules apply. */
function type(text) {
  const view = editor.view;
  for (const ch of text) {
    const { from, to } = view.state.selection;
    if (!view.someProp('handleTextInput', (f) => f(view, from, to, ch))) view.dispatch(view.state.tr.insertText(ch, from, to));
  }
}

function caretAfter(word) {
  const view = editor.view;
  let at = -1;
  view.state.doc.descendants((node, pos) => {
    if (at < 0 && node.isText && node.text.includes(word)) at = pos + node.text.indexOf(word) + word.length;
  });
  if (at < 0) throw new Error(`no ${word} in the document`);
  view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, at)));
}

/** Puts the caret in a new empty paragraph at the end of the document. */
function newParagraph() {
  const view = editor.view;
  const end = view.state.doc.content.size;
  view.dispatch(view.state.tr.insert(end, view.state.schema.nodes.paragraph.create()));
  view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, view.state.doc.content.size - 1)));
}

describe('an edited block keeps the conventions it is written in', () => {
  // [what, file, word to type after, typed, file after]
  test.each([
    ['text typed into a [shortcut] reference', 'IE [with Babel] here\n\n[with babel]: /b\n', 'with', ' edited', 'IE [with edited Babel][with Babel] here\n\n[with babel]: /b\n'],
    ['text typed into a [collapsed][] reference', 'IE [with Babel][] here\n\n[with babel]: /b\n', 'with', ' edited', 'IE [with edited Babel][with Babel] here\n\n[with babel]: /b\n'],
    ['text typed after a [shortcut] reference', 'IE [with Babel] here\n\n[with babel]: /b\n', 'here', '!', 'IE [with Babel] here!\n\n[with babel]: /b\n'],
    ['a reference link', 'See [spec][cm] and [x][] EDIT\n\n[cm]: https://c.example\n[x]: /x\n', 'EDIT', '!', 'See [spec][cm] and [x][] EDIT!\n\n[cm]: https://c.example\n[x]: /x\n'],
    ['+ bullets', '+ one EDIT\n+ two\n', 'EDIT', '!', '+ one EDIT!\n+ two\n'],
    ['- bullets with a new item', '- one EDIT\n- two\n', 'EDIT', null, '- one EDIT\n- new\n- two\n'],
    ['1) delimiters with a new item', '1) one EDIT\n2) two\n', 'EDIT', null, '1) one EDIT\n2) new\n3) two\n'],
    ['a list one column in with a new item', ' - one `x\n   y` EDIT\n - two\n', 'EDIT', null, ' - one `x\n   y` EDIT\n - new\n - two\n'],
    ['nesting by four columns', '- a EDIT\n    - b\n', 'EDIT', '!', '- a EDIT!\n    - b\n'],
    ['a setext heading', 'Title EDIT\n=====\n\ntext\n', 'EDIT', '!', 'Title EDIT!\n=====\n\ntext\n'],
    ['character references', '&copy; 2024&nbsp;x EDIT\n', 'EDIT', '!', '&copy; 2024&nbsp;x EDIT!\n'],
    ['a two-space hard break', 'one  \ntwo EDIT\n', 'EDIT', '!', 'one  \ntwo EDIT!\n'],
    ['a trailing space before a soft break', 'one \ntwo EDIT\n', 'EDIT', '!', 'one \ntwo EDIT!\n'],
    ['_ emphasis and __ strong', '_it_ and __bold__ EDIT\n', 'EDIT', '!', '_it_ and __bold__ EDIT!\n'],
    ['escapes as written', 'a \\* b \\_c\\_ EDIT\n', 'EDIT', '!', 'a \\* b \\_c\\_ EDIT!\n'],
    ['a fence of four tildes', '~~~~js\nx EDIT\n~~~~\n', 'EDIT', '!', '~~~~js\nx EDIT!\n~~~~\n'],
    ['a table alignment row', '| a | b |\n|:--|--:|\n| 1 | EDIT |\n', 'EDIT', '!', '| a | b |\n|:--|--:|\n| 1 | EDIT! |\n'],
    ['a quote with lazy lines', '> quoted *x*\nEDIT lazy\n', 'EDIT', '!', '> quoted *x*\nEDIT! lazy\n'],
    ['text inside emphasis', 'some *EDIT* text\n', 'EDIT', '!', 'some *EDIT!* text\n'],
    ['a code span across lines', 'a `x\ny` b EDIT\n', 'EDIT', '!', 'a `x\ny` b EDIT!\n'],
  ])('%s', async (_what, raw, word, typed, expected) => {
    const save = await load(raw);
    caretAfter(word);
    if (typed === null) {
      // Enter at the end of the item, then a word.
      editor.view.someProp('handleKeyDown', (f) => f(editor.view, new KeyboardEvent('keydown', { key: 'Enter' })));
      type('new');
    } else type(typed);
    expect(save()).toBe(expected);
  });

  test('a checkbox toggle changes only its own box', async () => {
    const raw = '* [ ] one\n* [X] two\n\n  more\n* [ ] three\n';
    const save = await load(raw);
    const items = [];
    editor.view.state.doc.descendants((n, pos) => void (n.type.name === 'list_item' && items.push(pos)));
    for (const [index, expected] of [
      [0, '* [x] one\n* [X] two\n\n  more\n* [ ] three\n'],
      [1, '* [x] one\n* [ ] two\n\n  more\n* [ ] three\n'],
      [2, '* [x] one\n* [ ] two\n\n  more\n* [x] three\n'],
    ]) {
      expect(toggleTaskAt(editor.view, items[index])).toBe(true);
      expect(save()).toBe(expected);
    }
  });
});

describe('an edit to one paragraph of a list item keeps its other paragraphs', () => {
  // The item's other paragraphs hold what a fresh rendering would write
  // differently: a code span broken over lines, hard breaks, continuation
  // lines indented as the author indented them. "!" is typed after the
  // word; only that character is new in the file.
  const readme = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../fixtures/list-item-three-columns.md'), 'utf8');
  // [what, file, word to type after]
  test.each([
    ['3-space continuation, the list one column in (a README)', readme, 'here.'],
    ['2-space continuation, a "\\" hard break', '- a `x,\n  y` b\\\n  c\n\n  last para\n', 'para'],
    ['2-space continuation, a two-space hard break', '- a `x,\n  y` b  \n  c\n\n  last para\n', 'para'],
    ['3-space continuation under "1."', '1. a `x,\n   y` b\\\n   c\n\n   last para\n', 'para'],
    ['4-space continuation under "-   "', '-   a `x,\n    y` b\\\n    c\n\n    last para\n', 'para'],
    ['the list two columns in', '  - a `x,\n    y` b\\\n    c\n\n    last para\n', 'para'],
    ['lazy continuation lines', '- a `x,\ny` b\\\nc\n\n  last para\n', 'para'],
    ['the edited paragraph first', ' * first para\n\n   a `x,\n   y` b\\\n   c\n', 'para'],
    ['a nested list between them', '- a `x,\n  y` b\\\n  c\n\n  - inner `p\n    q`\\\n    r\n\n  last para\n', 'para'],
    ['inside a nested item', '- outer\n\n   * a `x,\n     y` b\\\n     c\n\n     last para\n', 'para'],
    ['a loose list, the next item untouched', '- a `x,\n   y` b\\\n   c\n\n   last para\n\n- next `m\n   n`\\\n   o\n', 'para'],
    ['a tight list, another item edited', '* a `x,\n   y` b\\\n   c\n* item para\n* next\n', 'para'],
    ['in a quote', '> - a `x,\n>   y` b\\\n>   c\n>\n>   last para\n', 'para'],
  ])('%s', async (_what, raw, word) => {
    const save = await load(raw);
    caretAfter(word);
    type('!');
    expect(save()).toBe(raw.replace(word, word + '!'));
  });
});

describe('new content takes the conventions of the document', () => {
  // [what, file, how the new paragraph is filled, what is added to the file]
  test.each([
    ['a list typed with "- " where there is no convention', 'text\n', () => type('- item'), '- item'],
    // Typed Markdown is the person's own: saved as typed, whatever the document uses.
    ['a bullet other than the document’s', '+ x\n\ntext\n', () => type('- item'), '- item'],
    ['an ordered delimiter other than the document’s', '1) x\n\ntext\n', () => type('1. item'), '1. item'],
    ['emphasis typed with *', 'text\n', () => type('an *it* word'), 'an *it* word'],
    ['toolbar emphasis with the document’s marker', '_a_ __b__\n', () => (editor.run('italic'), type('it')), '_it_'],
    ['toolbar emphasis with * where there is no convention', 'text\n', () => (editor.run('bold'), type('b')), '**b**'],
    ['_ strong inside a word is written with *', '__b__\n', () => (type('x'), editor.run('bold'), type('y')), 'x**y**'],
    ['a toolbar heading in a setext document', 'T\n=\n\ntext\n', () => (type('Head'), editor.run('h2')), 'Head\n----'],
    ['a toolbar table: no alignment, columns padded evenly', 'text\n', () => editor.run('table'), '|     |     |     |\n| --- | --- | --- |\n|     |     |     |\n|     |     |     |'],
    ['a toolbar table takes what is typed next in its first cell', 'text\n', () => (editor.run('table'), type('Name')), '| Name    |     |     |\n| --- | --- | --- |\n|     |     |     |\n|     |     |     |'],
    ['a hard break in the document’s form', 'a  \nb\n', () => (type('x'), editor.view.someProp('handleKeyDown', (f) => f(editor.view, new KeyboardEvent('keydown', { key: 'Enter', shiftKey: true }))), type('y')), 'x  \ny'],
  ])('%s', async (_what, raw, act, added) => {
    const save = await load(raw);
    newParagraph();
    act();
    const out = save();
    expect(out.startsWith(raw + '\n')).toBe(true);
    if (added instanceof RegExp) expect(out.slice(raw.length + 1)).toMatch(added);
    else expect(out.slice(raw.length + 1)).toBe(added + '\n');
  });
});

describe('a document with nothing in it yet', () => {
  // [what, the file before, typed into its first paragraph, the file after]
  test.each([
    ['a list typed with "- "', '', '- item', '- item\n'],
    ['emphasis typed with *', '', 'an *it* word', 'an *it* word\n'],
    ['text that needs no escapes', '', '$5 * 2, [[Other note]], #tag', '$5 * 2, [[Other note]], #tag\n'],
    ['front matter and nothing else', '---\ntitle: x\n---\n', '- item', '---\ntitle: x\n---\n- item\n'],
    ['a CRLF file of a blank line', '\r\n', '- a', '- a\r\n'],
  ])('%s: new content in the default conventions', async (_what, raw, typed, expected) => {
    const save = await load(raw);
    const view = editor.view;
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, 1)));
    type(typed);
    expect(save()).toBe(expected);
  });
});

describe('a block only the editor serializer can write', () => {
  // A bare URL still being typed (no space after it yet) is text that reads
  // back as a link however it is escaped, so no rendering of its paragraph
  // reads back the same; the blocks beside it are still written in the
  // document's conventions.
  test.each([
    ['an empty document', '', '- item\n\nsee https://x.org\n'],
    ['a document without a convention', 'text\n', 'text\n\n- item\n\nsee https://x.org\n'],
  ])('%s: a new list beside it keeps "-"', async (_what, raw, expected) => {
    const save = await load(raw);
    if (raw === '') {
      const view = editor.view;
      view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, 1)));
    } else newParagraph();
    type('- item');
    newParagraph();
    type('see https://x.org');
    expect(save()).toBe(expected);
  });
});

describe('a URL typed as text', () => {
  // [typed, the text that becomes a link, its address]
  test.each([
    ['see https://x.org now', 'https://x.org', 'https://x.org'],
    ['at www.x.org. ok', 'www.x.org', 'http://www.x.org'],
    ['(https://x.org/a) b', 'https://x.org/a', 'https://x.org/a'],
  ])('%j: the space after it makes the link the file will mean, and it is saved as typed', async (typed, text, href) => {
    const save = await load('text\n');
    newParagraph();
    type(typed);
    const links = [];
    editor.view.state.doc.lastChild.forEach((n) => n.marks.some((m) => m.type.name === 'link') && links.push([n.text, n.marks.find((m) => m.type.name === 'link').attrs.href]));
    expect(links).toEqual([[text, href]]);
    expect(save()).toBe(`text\n\n${typed}\n`);
  });

  test.each([
    ['see https://x.org', 'https://x.org', 'https://x.org'],
    ['www.x.org.', 'www.x.org', 'http://www.x.org'],
  ])('%j: Enter after it makes the link as a space does, and it is saved as typed', async (typed, text, href) => {
    const save = await load('text\n');
    newParagraph();
    type(typed);
    const para = editor.view.state.doc.lastChild;
    editor.view.someProp('handleKeyDown', (f) => f(editor.view, new KeyboardEvent('keydown', { key: 'Enter' })));
    type('next');
    const links = [];
    editor.view.state.doc.descendants((n) => void (n.marks?.some((m) => m.type.name === 'link') && links.push([n.text, n.marks.find((m) => m.type.name === 'link').attrs.href])));
    expect(links).toEqual([[text, href]]);
    expect(editor.view.state.doc.lastChild.textContent).toBe('next');
    expect(para.textContent).toBe(typed);
    expect(save()).toBe(`text\n\n${typed}\n\nnext\n`);
  });

  test('Enter after a URL at the end of a list item makes the link, and the next item', async () => {
    const save = await load('- a\n');
    caretAfter('a');
    type(' https://x.org');
    editor.view.someProp('handleKeyDown', (f) => f(editor.view, new KeyboardEvent('keydown', { key: 'Enter' })));
    type('b');
    const links = [];
    editor.view.state.doc.descendants((n) => void (n.marks?.some((m) => m.type.name === 'link') && links.push(n.text)));
    expect(links).toEqual(['https://x.org']);
    expect(save()).toBe('- a https://x.org\n- b\n');
  });

  // [typed, the linked text and its address, or null: stays text]
  test.each([
    ['a [link](https://x.org).', ['link', 'https://x.org']],
    ['[t](u "T") z', ['t', 'u']],
    ['f(x) and [a](b c)', null],
    ['(see above) ok', null],
  ])('%j: the ")" of a link written out makes the link, saved as typed', async (typed, link) => {
    const save = await load('text\n');
    newParagraph();
    type(typed);
    const links = [];
    editor.view.state.doc.lastChild.forEach((n) => n.marks.some((m) => m.type.name === 'link') && links.push([n.text, n.marks.find((m) => m.type.name === 'link').attrs.href]));
    expect(links).toEqual(link ? [link] : []);
    expect(save()).toBe(`text\n\n${typed}\n`);
  });

  test('where the parser links nothing, it stays text', async () => {
    const save = await load('text\n');
    newParagraph();
    type('ahttps://x.org b');
    let linked = false;
    editor.view.state.doc.descendants((n) => (linked ||= n.marks.some((m) => m.type.name === 'link')));
    expect(linked).toBe(false);
    expect(save()).toBe('text\n\nahttps://x.org b\n');
  });
});

describe('editing the text of a link', () => {
  /** Deletes the character after the caret, as the Delete key does. */
  function deleteForward() {
    const view = editor.view;
    const { from } = view.state.selection;
    view.dispatch(view.state.tr.delete(from, from + 1));
  }

  // [what, file, caret after, typed ('\x7f': Delete), file after, the links shown: [text, address]]
  test.each([
    ['typing after a bare URL', 'see https://github.com/x/actions for more\n', 'actions', 'Q', 'see https://github.com/x/actionsQ for more\n', [['https://github.com/x/actionsQ', 'https://github.com/x/actionsQ']]],
    ['typing after a bare URL ending its paragraph', 'see https://x.org\n', 'x.org', '/a', 'see https://x.org/a\n', [['https://x.org/a', 'https://x.org/a']]],
    ['typing inside a bare URL', 'see https://github.com/x/actions for more\n', 'act', 'Q', 'see https://github.com/x/actQions for more\n', [['https://github.com/x/actQions', 'https://github.com/x/actQions']]],
    ['deleting inside a bare URL', 'see https://github.com/x/actions for more\n', 'github', '\x7f', 'see https://githubcom/x/actions for more\n', [['https://githubcom/x/actions', 'https://githubcom/x/actions']]],
    ['deleting the space before a bare URL', 'see https://x.org now\n', 'see', '\x7f', 'seehttps://x.org now\n', []],
    ['deleting the space after a bare URL', 'see https://x.org for more\n', 'x.org', '\x7f', 'see https://x.orgfor more\n', [['https://x.orgfor', 'https://x.orgfor']]],
    ['a dot after a bare URL', 'see https://x.org for more\n', 'x.org', '.', 'see https://x.org. for more\n', [['https://x.org', 'https://x.org']]],
    ['a space inside a bare URL', 'see https://x.org/a for more\n', 'x.org', ' ', 'see https://x.org /a for more\n', [['https://x.org', 'https://x.org']]],
    ['a www. address', 'see www.x.org for more\n', 'x.org', '/b', 'see www.x.org/b for more\n', [['www.x.org/b', 'http://www.x.org/b']]],
    ['typing after an autolink <url>', 'see <https://x.org> for more\n', 'x.org', 'Q', 'see <https://x.orgQ> for more\n', [['https://x.orgQ', 'https://x.orgQ']]],
    ['a dot after an autolink <url>', 'see <https://x.org> for more\n', 'x.org', '.', 'see <https://x.org>. for more\n', [['https://x.org', 'https://x.org']]],
    ['typing after [t](u)', 'see [t](https://x.org) for more\n', 't', 'Q', 'see [tQ](https://x.org) for more\n', [['tQ', 'https://x.org']]],
    ['typing inside the words of [text](u)', 'see [the docs](https://x.org) for more\n', 'the', ' new', 'see [the new docs](https://x.org) for more\n', [['the new docs', 'https://x.org']]],
    // A space at the end of a link ends it: what follows is the sentence.
    ['a space typed after [text](u)', 'see [the docs](https://x.org)\n', 'docs', ' here', 'see [the docs](https://x.org) here\n', [['the docs', 'https://x.org']]],
    ['a word typed after a [collapsed][] reference', '* [acorn][]\n\n[acorn]: https://a.org\n', 'acorn', ' parser', '* [acorn][] parser\n\n[acorn]: https://a.org\n', [['acorn', 'https://a.org']]],
    ['a space typed after an autolink <url>', 'see <https://x.org>\n', 'x.org', ' now', 'see <https://x.org> now\n', [['https://x.org', 'https://x.org']]],
    // Typed inside the text of a reference named by its text, the words
    // change and the link keeps its target: [new text][old label].
    ['a word typed inside a [collapsed][] reference', '* [High Resolution Time][]\n\n[high resolution time]: /hr\n', 'High', ' zz', '* [High zz Resolution Time][High Resolution Time]\n\n[high resolution time]: /hr\n', [['High zz Resolution Time', '/hr']]],
  ])('%s', async (_what, raw, after, typed, expected, links) => {
    const save = await load(raw);
    caretAfter(after);
    if (typed === '\x7f') deleteForward();
    else type(typed);
    const shown = [];
    editor.view.state.doc.descendants((n) => void (n.marks?.some((m) => m.type.name === 'link') && shown.push([n.text, n.marks.find((m) => m.type.name === 'link').attrs.href])));
    expect(shown).toEqual(links);
    expect(save()).toBe(expected);
  });

  test('deleting the ":" of a bare URL ends the link', async () => {
    const save = await load('see https://x.org now\n');
    caretAfter('https');
    deleteForward();
    let linked = false;
    editor.view.state.doc.descendants((n) => void (n.marks?.some((m) => m.type.name === 'link') && (linked = true)));
    expect(linked).toBe(false);
    expect(save()).toBe('see https//x.org now\n');
  });
});

describe('escapes only where the meaning needs them', () => {
  // [typed text (null: as inserted text, no input rules), saved line]
  test.each([
    ['#tag and #another', '#tag and #another'],
    ['[[Other note]]', '[[Other note]]'],
    ['[text] with no definition', '[text] with no definition'],
    ['$5 * 2 = $10', '$5 * 2 = $10'],
    ['a * b * c', 'a * b * c'],
    ['snake_case_name', 'snake_case_name'],
    ['2 < 3 > 1 & so on', '2 < 3 > 1 & so on'],
    ['C# and F#', 'C# and F#'],
    ['a ~ b ~ c', 'a ~ b ~ c'],
  ])('%j is saved as typed', async (typed, saved) => {
    const save = await load('text\n');
    newParagraph();
    type(typed);
    expect(save()).toBe(`text\n\n${saved}\n`);
    expect(paragraphText(save())).toBe(typed);
  });

  // Text that would mean something else unescaped, pasted from a page (with
  // its formatting, so as the text it shows): it must read back as that
  // text. (Typed or pasted as plain text, it is Markdown: see "plain text
  // pasted".)
  test.each([['*not emphasis*'], ['# not a heading'], ['- not a list'], ['1. not a list'], ['<div>'], ['[a]: /not-a-definition'], ['&copy; as text'], ['`not code`'], ['x\\*y']])(
    '%j keeps its meaning',
    async (text) => {
      const save = await load('text\n');
      newParagraph();
      const { from } = editor.view.state.selection;
      editor.view.dispatch(editor.view.state.tr.insertText(text, from).setMeta('uiEvent', 'paste'));
      const out = save();
      expect(out).not.toBe(`text\n\n${text}\n`);
      expect(paragraphText(out)).toBe(text);
    },
  );

  // [what, file, caret after, pasted, file after]
  test.each([
    ['Markdown in it is Markdown', 'text\n', 'text', ' *it* and [x](u)', 'text *it* and [x](u)\n'],
    ['its lines go on in the list item', '- item\n- b\n', 'item', ' one\ntwo\n\nthree', '- item one\n  two\n\n  three\n- b\n'],
    ['its lines go on in the quote', '> q\n', 'q', '\nnext', '> q\n> next\n'],
    ['in a table cell, one line with its pipes escaped', '| a | b |\n|---|---|\n| c | d |\n', 'c', 'x|y\nz', '| a | b |\n|---|---|\n| cx\\|y z | d |\n'],
    ['in code, lines of code', '- ```\n  code\n  ```\n', 'code', '\nmore', '- ```\n  code\n  more\n  ```\n'],
  ])('plain text pasted: %s', async (_what, raw, after, pasted, expected) => {
    const save = await load(raw);
    caretAfter(after);
    const event = { clipboardData: { types: ['text/plain'], files: [], getData: (type) => (type === 'text/plain' ? pasted : '') } };
    expect(editor.view.someProp('handlePaste', (f) => f(editor.view, event, Slice.empty))).toBe(true);
    expect(save()).toBe(expected);
  });

  test('"[x] done" typed at the start of a task item stays text', async () => {
    const save = await load('- [ ] task\n');
    caretAfter('task');
    editor.view.someProp('handleKeyDown', (f) => f(editor.view, new KeyboardEvent('keydown', { key: 'Enter' })));
    type('[x] done');
    expect(save()).toBe('- [ ] task\n- [ ] [x] done\n');
  });
});

// The plain text of the last paragraph of `md` as the editor reads it.
function paragraphText(md) {
  const doc = parseDoc(md);
  return doc.lastChild.textContent;
}

function parseDoc(md) {
  const { parserCtx } = coreModule;
  return editor.editor.ctx.get(parserCtx)(md);
}
let coreModule;
beforeAll(async () => {
  coreModule = await import('@milkdown/kit/core');
});

describe('input rules follow the parser', () => {
  // [typed, the marks on each run of text: [text, marks...]]
  test.each([
    ['a * b * c', [['a * b * c']]],
    ['an *it* x', [['an '], ['it', 'emphasis'], [' x']]],
    ['snake_case_name', [['snake_case_name']]],
    ['x*y*z', [['x'], ['y', 'emphasis'], ['z']]],
    ['x_y_z', [['x_y_z']]],
    ['some **b** x', [['some '], ['b', 'strong'], [' x']]],
    ['some __b__ x', [['some '], ['b', 'strong'], [' x']]],
    ['x * a*', [['x * a*']]],
    ['~s~ x', [['s', 'strike_through'], [' x']]],
    ['~~s~~ x', [['s', 'strike_through'], [' x']]],
    ['`c` x', [['c', 'inlineCode'], [' x']]],
    ['`a_b` x', [['a_b', 'inlineCode'], [' x']]],
    ['**a *', [['**a *']]],
  ])('%j', async (typed, runs) => {
    await load('');
    type(typed);
    const got = [];
    editor.view.state.doc.firstChild.forEach((n) => got.push([n.text, ...n.marks.map((m) => m.type.name)]));
    expect(got).toEqual(runs);
  });

  test.each([
    ['### x', 'heading'],
    ['####### x', 'paragraph'],
  ])('%j makes a %s', async (typed, type_) => {
    await load('');
    type(typed);
    expect(editor.view.state.doc.firstChild.type.name).toBe(type_);
  });

  test('a checkbox is made only at the start of an item’s first paragraph', async () => {
    const save = await load('- item\n\n  second\n');
    caretAfter('second');
    const view = editor.view;
    const start = view.state.selection.from - 'second'.length;
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, start)));
    type('[ ] ');
    expect(save()).toBe('- item\n\n  [ ] second\n');
  });
});
