// Top-level blocks drawn in groups: where groups end, and that commands on
// grouped blocks work as on any block, with the file written as before.
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { schemaCtx } from '@milkdown/kit/core';
import { TextSelection } from '@milkdown/kit/prose/state';
import { createMarkdownEditor } from '../../src/editor/markdown-editor.js';
import { GROUP, groupAll } from '../../src/editor/markdown/groups.js';

let root;
let editor;
beforeAll(() => {
  root = document.createElement('div');
  document.body.append(root);
});
afterAll(() => editor?.destroy());

const groupOf = (node) => node.marks.find((m) => m.type.name === GROUP)?.attrs.id ?? null;
const paragraphs = (n, from = 0) => Array.from({ length: n }, (_, i) => `Paragraph ${from + i}.`).join('\n\n');

async function load(raw) {
  await editor?.destroy();
  editor = await createMarkdownEditor(root, raw);
  return () => editor.text();
}

function caretIn(text) {
  const view = editor.view;
  let at = -1;
  view.state.doc.descendants((node, pos) => {
    if (at < 0 && node.isText && node.text === text) at = pos + text.length;
  });
  view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, at)));
}

describe('where groups end', () => {
  test.each([
    // [what, Markdown, sizes of the groups]
    ['a short document is not grouped', paragraphs(100), [null]],
    ['paragraphs: every 64 blocks', paragraphs(200), [64, 64, 64, 8]],
    // A paragraph's top margin is smaller than a heading's bottom one: the
    // group goes on to the next paragraph after a paragraph.
    ['not right after a heading', `${paragraphs(63)}\n\n## H\n\n${paragraphs(100, 63)}`, [65, 64, 35]],
  ])('%s', async (_, md, sizes) => {
    await load(md + '\n');
    const ids = [];
    editor.view.state.doc.forEach((n) => ids.push(groupOf(n)));
    const runs = [];
    ids.forEach((id, i) => (i > 0 && id === ids[i - 1] ? runs[runs.length - 1]++ : runs.push(1)));
    expect(sizes[0] === null ? [...new Set(ids)] : runs).toEqual(sizes[0] === null ? [null] : sizes);
  });
});

describe('commands on grouped blocks', () => {
  const md = paragraphs(200) + '\n';

  test.each([
    ['quote', (t) => t.replace('Paragraph 70.', '> Paragraph 70.')],
    ['bulletList', (t) => t.replace('Paragraph 70.', '- Paragraph 70.')],
    ['h2', (t) => t.replace('Paragraph 70.', '## Paragraph 70.')],
  ])('%s: works, the moved block leaves its group, the file changes only there', async (name, expected) => {
    const save = await load(md);
    caretIn('Paragraph 70.');
    editor.run(name);
    let nested = 0;
    editor.view.state.doc.descendants((node, _pos, parent) => {
      if (parent !== editor.view.state.doc && groupOf(node) !== null) nested++;
    });
    expect(nested).toBe(0);
    expect(save()).toBe(expected(md));
  });

  test('a new block typed after a grouped one joins its group', async () => {
    const save = await load(md);
    caretIn('Paragraph 70.');
    const view = editor.view;
    const { from } = view.state.selection;
    view.dispatch(view.state.tr.split(from, 1, [{ type: view.state.schema.nodes.paragraph }]).insertText('new'));
    const doc = view.state.doc;
    const at = doc.resolve(view.state.selection.from).index(0);
    expect(groupOf(doc.child(at))).toBe(groupOf(doc.child(at - 1)));
    expect(save()).toBe(md.replace('Paragraph 70.\n', 'Paragraph 70.\n\nnew\n'));
  });

  test('group marks are never written', async () => {
    const save = await load(md);
    const schema = editor.editor.ctx.get(schemaCtx);
    const nodes = [];
    editor.view.state.doc.forEach((n) => nodes.push(n));
    expect(groupAll(nodes.map((n) => n.mark([])), schema.marks[GROUP]).every((n) => groupOf(n) !== null)).toBe(true);
    expect(save()).toBe(md);
    expect(editor.serialize()).toBe(md);
  });
});
