// Loading a long document in parts gives the document a whole-text parse
// gives: the same nodes, the same source blocks at the same offsets, and a
// save without an edit writes the file back byte for byte.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { parserCtx, remarkCtx, schemaCtx } from '@milkdown/kit/core';
import { TextSelection } from '@milkdown/kit/prose/state';
import { createMarkdownEditor } from '../../src/editor/markdown-editor.js';
import { createDocParser } from '../../src/editor/markdown/doc-parser.js';
import { GROUP } from '../../src/editor/markdown/groups.js';
import { Loader } from '../../src/editor/markdown/loader.js';
import { createParser } from '../../src/editor/markdown/parse-part.js';
import { cutPoints, definitionCandidates } from '../../src/editor/markdown/split.js';
import { splitEnvelope } from '../../src/editor/preserve.js';
import { DocumentSession } from '../../src/document/session.js';
import { fakeJournal, fakeServer } from '../support/fakes.js';

let root;
let editor;
let ctx;
beforeAll(async () => {
  root = document.createElement('div');
  document.body.append(root);
  editor = await createMarkdownEditor(root, 'x\n');
  ctx = editor.editor.ctx;
});
afterAll(() => editor?.destroy());

const filler = (n) => Array.from({ length: n }, (_, i) => `Filler paragraph ${i} with some words.\n`).join('\n');

// [what, file]: each puts a construct whose block split is easy to get
// wrong where the parts are cut (the loader below cuts every few lines).
const documents = [
  ['fences holding blank lines', `${filler(3)}\n\`\`\`js\nconst a = 1;\n\nNot a paragraph\n\n~~~\nstill code\n\`\`\`\n\n${filler(3)}\n~~~~\n\n\`\`\`\n\nin tildes\n~~~~\n\nafter\n`],
  ['a fence inside a list item', `- item\n  \`\`\`\n  code\n\n  more code\n  \`\`\`\n\nafter the list\n\n  \`\`\`\nindented fence\n\nstill in it\n  \`\`\`\n\n${filler(3)}`],
  ['loose lists', `- one\n\n- two\n\n  second paragraph of two\n\n- three\n\n1. a\n\n2. b\n\n   more b\n\nafter\n\n* x\n\n  * nested\n\n    deep\n\n${filler(3)}`],
  ['HTML blocks', `<!-- a comment\n\nspanning blank lines\n\n-->\n\n${filler(2)}\n<details>\n<summary>s</summary>\n\ninner *text*\n\n</details>\n\n<pre>\n\npre text\n\n</pre>\n\n<div>\nx\n</div>\n\n${filler(2)}`],
  ['references used before their definitions', `See [the docs][docs], [Docs] and [x].\n\n${filler(4)}\n- [x]: /in-a-list\n\n${filler(2)}\n[docs]: https://example.com/docs "Docs"\n[docs]: https://example.com/second\n`],
  ['a definition line that is not one (in an HTML block)', `Use [fake] here.\n\n${filler(3)}\n<pre>\n\n[fake]: /not-a-definition\n\n</pre>\n\n${filler(3)}`],
  ['footnotes used before their definitions', `A claim[^1] and another[^note].\n\n${filler(4)}\n[^1]: The first.\n\n[^note]: A note\n\n    with a second paragraph.\n\n${filler(2)}`],
  ['front matter, a BOM and CRLF', `\uFEFF---\r\ntitle: x\r\n---\r\n\r\n# Head\r\n\r\n${filler(4).replace(/\n/g, '\r\n')}\r\n> quote\r\ncontinued\r\n\r\nend\r\n`],
  ['indented code and setext headings', `    code\n\n    more code\n\nTitle\n=====\n\n${filler(3)}\n    after filler\n\nSub\n---\n\n${filler(2)}`],
  ['tables', `| a | b |\n|---|:-:|\n| 1 | 2 |\n\n${filler(3)}\n| x |\n|---|\n| y |\n\n${filler(2)}`],
];

const plain = (n) => n.mark(n.marks.filter((m) => m.type.name !== GROUP));
const json = (nodes) => nodes.map((n) => plain(n).toJSON());
const spans = (blocks) => blocks.map((b) => [b.type, b.position.start.offset, b.position.end.offset, b.position.start.line]);

async function loadInParts(body, { edit } = {}) {
  const schema = ctx.get(schemaCtx);
  const remark = ctx.get(remarkCtx);
  const loader = new Loader({
    body,
    docParser: createDocParser({ schema, remark }),
    groupType: schema.marks[GROUP],
    parse: (t) => remark.parse(t),
    head: 30,
    part: 40,
  });
  const doc = [...loader.headNodes()];
  const head = loader.headBlocks();
  const blocks = [...head.mds, ...head.hidden];
  edit?.(doc);
  loader.start({
    append: (nodes, read) => {
      doc.push(...nodes);
      blocks.push(...read.mds, ...read.hidden);
    },
    current: () => ({ childCount: doc.length, child: (i) => doc[i] }),
    replace: (i, node) => (doc[i] = node),
  });
  await loader.loaded;
  return { loader, doc, blocks: blocks.sort((a, b) => a.position.start.offset - b.position.start.offset) };
}

describe('a document loaded in parts', () => {
  test.each(documents)('%s: the same document as a whole-text parse', async (_, raw) => {
    const body = splitEnvelope(raw).body;
    const whole = createDocParser({ schema: ctx.get(schemaCtx), remark: ctx.get(remarkCtx) }).document(body);
    // The whole-text parse is Milkdown's own.
    expect(json(whole.nodes)).toEqual(json(ctx.get(parserCtx)(body).content.content));
    // The parse workers' parser reads it as the editor does.
    expect(createParser()(body)).toEqual(ctx.get(remarkCtx).parse(body));
    const { loader, doc, blocks } = await loadInParts(body);
    expect(loader.parts.length).toBeGreaterThan(2);
    expect(json(doc)).toEqual(json(whole.nodes));
    // Each node comes with the block it was read from, at its place in the text.
    expect(spans(blocks)).toEqual(spans(whole.blocks));
  });

  test('a block of the opening part read with other definitions is mended, unless the person changed it', async () => {
    // Definitions right under a heading: the line scan does not take them
    // for definitions, so both links show as text at first.
    const body = `[a] and [b]\n\nkept [a]\n\n${filler(4)}\n# Links\n[a]: /a\n[b]: /b\n`;
    const schema = ctx.get(schemaCtx);
    const whole = createDocParser({ schema, remark: ctx.get(remarkCtx) }).document(body);
    expect(whole.nodes[1].lastChild.marks.map((m) => m.type.name)).toEqual(['link']);
    const typed = schema.nodes.paragraph.create(null, schema.text('typed'));
    let shown;
    const { doc, loader } = await loadInParts(body, {
      edit: (d) => {
        shown = d[1];
        d[0] = typed;
      },
    });
    expect(shown.lastChild.marks.map((m) => m.type.name)).toEqual([]);
    expect(plain(doc[0]).eq(typed)).toBe(true);
    expect(json(doc.slice(1))).toEqual(json(whole.nodes.slice(1)));
  });

  test('finishing at once gives the same document', async () => {
    const raw = documents.map(([, d]) => splitEnvelope(d).body).join('\n\n');
    const schema = ctx.get(schemaCtx);
    const remark = ctx.get(remarkCtx);
    const whole = createDocParser({ schema, remark }).document(raw);
    const loader = new Loader({ body: raw, docParser: createDocParser({ schema, remark }), groupType: schema.marks[GROUP], parse: (t) => remark.parse(t), head: 30, part: 40 });
    const doc = [...loader.headNodes()];
    loader.start({ append: (nodes) => doc.push(...nodes), current: () => ({ childCount: doc.length, child: (i) => doc[i] }), replace: (i, n) => (doc[i] = n) });
    loader.finishNow();
    expect(loader.loading).toBe(false);
    expect(json(doc)).toEqual(json(whole.nodes));
  });
});

describe('where a text is cut', () => {
  test.each([
    ['a fence with blank lines is not cut', '```\na\n\nb\n\nc\n```\n\nafter\n', ['after']],
    ['an indented line or a list item does not start a part', 'a\n\n    code\n\n- item\n\n1. item\n\nplain\n', ['plain']],
    ['an open HTML comment is not cut', '<!--\n\nx\n\n-->\n\nafter\n', ['after']],
  ])('%s', (_, text, starts) => {
    expect(cutPoints(text, 1).map((at) => text.slice(at).split('\n')[0])).toEqual(starts);
  });

  test('definition lines are found in quotes and lists, not in fences or after a paragraph line', () => {
    const text = '[a]: /a\n\n> [B c]: /b\n\n- [^n]: note\n\n```\n[no]: /x\n```\n\ntext\n[not]: /y\n';
    expect(definitionCandidates(text).map((d) => [d.kind, d.id])).toEqual([
      ['definition', 'a'],
      ['definition', 'b c'],
      ['footnote', 'n'],
    ]);
  });
});

describe('the editor loading a long document', () => {
  const big = (n) => Array.from({ length: n }, (_, i) => documents[i % documents.length][1].replace(/^\uFEFF/, '').replace(/\r/g, '')).join('\n\n');

  test('saving with no edit writes the file as it was; an edit made while loading is saved with the whole text', async () => {
    const raw = big(80);
    const el = document.createElement('div');
    document.body.append(el);
    const ed = await createMarkdownEditor(el, raw, { progressive: true });
    try {
      expect(ed.loading).toBe(true);
      // Typed into the first paragraph before the rest is in.
      const view = ed.view;
      let at = -1;
      view.state.doc.descendants((node, pos) => {
        if (at < 0 && node.isText && node.text.includes('Filler paragraph 0')) at = pos + node.text.indexOf('Filler paragraph 0');
      });
      view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, at)).insertText('NEW '));
      await ed.loaded;
      expect(ed.text()).toBe(raw.replace('Filler paragraph 0', 'NEW Filler paragraph 0'));
    } finally {
      await ed.destroy();
    }
  });

  test('what the editor makes of blocks put in while loading is no edit: a table with only a header row is saved as written', async () => {
    // The editor gives such a table an empty row, filled with cells when it
    // is put in by a transaction; written back, that row would be new text.
    const raw = `${big(40)}\n\n| a | b |\n| - | - |\n\n${big(40)}`;
    const el = document.createElement('div');
    document.body.append(el);
    const ed = await createMarkdownEditor(el, raw, { progressive: true });
    try {
      const view = ed.view;
      let at = -1;
      view.state.doc.descendants((node, pos) => {
        if (at < 0 && node.isText && node.text.includes('Filler paragraph 0')) at = pos + node.text.indexOf('Filler paragraph 0');
      });
      view.dispatch(view.state.tr.insertText('NEW ', at));
      await ed.loaded;
      expect(ed.text()).toBe(raw.replace('Filler paragraph 0', 'NEW Filler paragraph 0'));
    } finally {
      await ed.destroy();
    }
  });

  test('with nothing typed, a document still loading has nothing unsaved and leaving it does not wait for the rest', async () => {
    const raw = big(80);
    const el = document.createElement('div');
    document.body.append(el);
    const ed = await createMarkdownEditor(el, raw, { progressive: true });
    const server = fakeServer(raw);
    const open = new AbortController();
    const session = new DocumentSession({ name: 'n.md', text: raw, editor: ed, api: server, journal: fakeJournal(), signal: open.signal });
    try {
      expect(session.hasUnsaved()).toBe(false);
      await session.save();
      expect(ed.loading).toBe(true);
      expect(server.calls).toEqual([]);
    } finally {
      open.abort();
      await ed.destroy();
    }
  });
});
