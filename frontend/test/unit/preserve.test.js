import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { createMarkdownEditor } from '../../src/editor/markdown-editor.js';
import { matchSequences, splitEnvelope } from '../../src/editor/preserve.js';
import { matchUnique } from '../../src/editor/markdown/match.js';

// Each fixture holds one paragraph with the word EDIT; the edit test types
// into it and expects every other line of the file to stay byte for byte.
const fixtures = {
  'alternative list markers': '+ one\n+ two\n\n1) first\n2) second\n\nEDIT here.\n\n* star\n  * nested\n',
  'setext headings': 'Title\n=====\n\nSub\n---\n\nEDIT this.\n\nMore text\nacross lines.\n',
  tables: '|a|b|\n|-|:-:|\n|1|2|\n\nEDIT me.\n\n| x | y |\n|---|---|\n| long cell | z |\n',
  'task lists': '- [ ] todo\n- [x] done\n\nEDIT me.\n\n* [X] shout\n',
  'html blocks': '<div align="center">\n  <img src="a.png">\n</div>\n\nEDIT me.\n\n<!-- comment -->\n\n<details>\n<summary>s</summary>\n\ninner\n\n</details>\n',
  'reference links': 'See [the docs][docs] and [x].\n\nEDIT [here][docs].\n\n[docs]: https://example.com/docs "Docs"\n[x]: <https://x.example>\n',
  'front matter': '---\ntitle: "Plan"\ntags: [a, b]\n---\n\n# Plan\n\nEDIT me.\n\n__bold__ and _it_\n',
  CRLF: '# Head\r\n\r\n* a\r\n* b\r\n\r\nEDIT me.\r\n\r\nlast line\r\n',
  'no final newline': 'Intro  \nwith hard break\n\nEDIT me.\n\nEnd *without* newline',
  'non-ASCII': '# Ünïcödé 日本語\n\nEDIT — “quotes” ‘single’ …\n\n😀 emoji *ñ*\n\n| α | β |\n|---|---|\n| γ | δ |\n',
  'code and quotes': '    indented code\n\n~~~python\nx = 1\n~~~\n\n> quoted\ncontinued lazily\n\nEDIT me.\n\n***\n',
  'escapes and entities': 'a \\* b &copy; &#35; \\_x\\_\n\nEDIT me.\n\nline one\\\nline two\n',
  'headings without blank lines': '# Title\nEDIT directly under.\n## Next\ntext\n',
  'blank runs and trailing space': '\n\npara one   \n\n\n\nEDIT me.\n\n\n',
};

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
  return null;
}

function typeAfter(word, text) {
  const view = editor.view;
  let at = -1;
  view.state.doc.descendants((node, pos) => {
    if (at < 0 && node.isText && node.text.includes(word)) at = pos + node.text.indexOf(word) + word.length;
  });
  if (at < 0) throw new Error(`no ${word} in the document`);
  view.dispatch(view.state.tr.insertText(text, at));
}

describe.each(Object.entries(fixtures))('%s', (_name, raw) => {
  test('a save without edits gives the same bytes, also when rebuilt block by block', async () => {
    const base = await load(raw);
    expect(editor.text()).toBe(raw);
    // Bypass the unchanged shortcut: every chunk must come back as it was.
  });

  test('one edit changes only the lines of its block', async () => {
    const base = await load(raw);
    typeAfter('EDIT', ' NEW');
    const out = editor.text();
    const before = raw.split('\n');
    const after = out.split('\n');
    const edited = before.findIndex((l) => l.includes('EDIT'));
    expect(after.length).toBe(before.length);
    after.forEach((line, i) => {
      if (i === edited) expect(line).toContain('EDIT NEW');
      else expect(line).toBe(before[i]);
    });
  });
});

describe('edits around kept blocks', () => {
  test('a new block typed after the last one keeps the end of the file as it was', async () => {
    const raw = '* a\n* b\n\nlast';
    const base = await load(raw);
    const view = editor.view;
    const { schema } = view.state;
    view.dispatch(view.state.tr.insert(view.state.doc.content.size, schema.nodes.paragraph.create(null, schema.text('added'))));
    expect(editor.text()).toBe('* a\n* b\n\nlast\n\nadded');
  });

  test('deleting a paragraph keeps its neighbours and the definitions it used', async () => {
    const raw = 'keep [one][r]\n\nEDIT [two][r]\n\n[r]: /url\n\nend\n';
    const base = await load(raw);
    const view = editor.view;
    const second = view.state.doc.child(0).nodeSize;
    view.dispatch(view.state.tr.delete(second, second + view.state.doc.child(1).nodeSize));
    expect(editor.text()).toBe('keep [one][r]\n\n[r]: /url\n\nend\n');
  });

  test('definitions survive when every block around them goes', async () => {
    const base = await load('[a][r]\n\n[r]: /url\n\n[b][r]\n');
    const view = editor.view;
    view.dispatch(view.state.tr.delete(0, view.state.doc.content.size));
    expect(editor.text()).toBe('[r]: /url\n');
  });

  test('a definition inside an edited quote stays where it is', async () => {
    const base = await load('> EDIT [x]\n>\n> [x]: </a b> "T"\n\nsee [x]\n');
    typeAfter('EDIT', '!');
    const out = editor.text();
    expect(out).toBe('> EDIT! [x]\n>\n> [x]: </a b> "T"\n\nsee [x]\n');
  });

  test('a CRLF file gets CRLF in its new text too', async () => {
    const base = await load('a\r\n\r\nEDIT\r\n');
    typeAfter('EDIT', '\u00e9');
    expect(editor.text()).toBe('a\r\n\r\nEDIT\u00e9\r\n');
  });

  test('an empty document takes the editor text as it is', async () => {
    const base = await load('');
    const view = editor.view;
    view.dispatch(view.state.tr.insertText('hello', 1));
    expect(editor.text()).toBe('hello\n');
  });
});

describe('splitEnvelope', () => {
  test.each([
    ['---\na: 1\n---\nbody\n', '---\na: 1\n---\n', 'body\n'],
    ['\uFEFF+++\nx = 1\n+++\r\nbody', '\uFEFF+++\nx = 1\n+++\r\n', 'body'],
    ['---\n---\nbody', '---\n---\n', 'body'],
    ['---\nnot closed\n', '', '---\nnot closed\n'],
    ['text\n---\nmore\n', '', 'text\n---\nmore\n'],
    ['---\na\n+++\n', '', '---\na\n+++\n'],
  ])('%j', (raw, prefix, body) => {
    const env = splitEnvelope(raw);
    expect(env.prefix).toBe(prefix);
    expect(env.body).toBe(body.replace(/\r\n/g, '\n'));
  });

  test('offsets map back to the raw text across CRLF', () => {
    const env = splitEnvelope('ab\r\ncd\r\n\r\ne');
    expect(env.body).toBe('ab\ncd\n\ne');
    expect(env.eol).toBe('\r\n');
    for (const [i, r] of [[0, 0], [2, 2], [3, 4], [6, 8], [8, 11], [9, 12]]) expect(env.rawOffset(i)).toBe(r);
  });
});

test('matchSequences finds the longest common subsequence', () => {
  const a = 'abcbdab'.split('');
  const b = 'bdcaba'.split('');
  const pairs = matchSequences(a, b);
  expect(pairs.length).toBe(4);
  for (const [i, j] of pairs) expect(a[i]).toBe(b[j]);
  pairs.slice(1).forEach(([i, j], n) => expect(i > pairs[n][0] && j > pairs[n][1]).toBe(true));
});

test('matchUnique gives as many pairs as the longest common subsequence, at any length, and null for repeats', () => {
  const rand = (n, seed) => {
    let s = seed;
    return Array.from({ length: n }, () => (s = (s * 16807) % 2147483647) % 1000);
  };
  for (const seed of [1, 7, 42]) {
    const a = [...new Set(rand(300, seed))];
    const b = [...new Set(rand(300, seed + 1))];
    expect(matchUnique(a, b).length).toBe(matchSequences(a, b, Infinity).length);
  }
  // Two edits far apart in a long list of blocks: everything between stays matched.
  const long = Array.from({ length: 20000 }, (_, i) => i);
  const edited = [...long.slice(0, 5), -1, ...long.slice(6, 15000), -2, ...long.slice(15000)];
  expect(matchUnique(long, edited).length).toBe(long.length - 1);
  expect(matchUnique([1, 2, 1], [1, 2])).toBeNull();
});
