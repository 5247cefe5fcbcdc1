// Plain ProseMirror on the document named in the hash: a basic schema, the
// document read by the same Markdown parser the editor uses (remark with
// GFM), base keymap and history. The benchmark's point of comparison.
import { baseKeymap } from 'prosemirror-commands';
import { history, redo, undo } from 'prosemirror-history';
import { keymap } from 'prosemirror-keymap';
import { Schema } from 'prosemirror-model';
import { EditorState } from 'prosemirror-state';
import { EditorView } from 'prosemirror-view';
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import { unified } from 'unified';

const schema = new Schema({
  nodes: {
    doc: { content: 'block+' },
    paragraph: { group: 'block', content: 'inline*', toDOM: () => ['p', 0] },
    heading: { group: 'block', content: 'inline*', attrs: { level: { default: 1 } }, toDOM: (n) => ['h' + n.attrs.level, 0] },
    blockquote: { group: 'block', content: 'block+', toDOM: () => ['blockquote', 0] },
    code_block: { group: 'block', content: 'text*', marks: '', code: true, toDOM: () => ['pre', ['code', 0]] },
    horizontal_rule: { group: 'block', toDOM: () => ['hr'] },
    bullet_list: { group: 'block', content: 'list_item+', toDOM: () => ['ul', 0] },
    ordered_list: { group: 'block', content: 'list_item+', toDOM: () => ['ol', 0] },
    list_item: { content: 'paragraph block*', toDOM: () => ['li', 0] },
    text: { group: 'inline' },
    hard_break: { group: 'inline', inline: true, toDOM: () => ['br'] },
  },
  marks: {
    em: { toDOM: () => ['em', 0] },
    strong: { toDOM: () => ['strong', 0] },
    code: { toDOM: () => ['code', 0] },
    link: { attrs: { href: {} }, toDOM: (m) => ['a', { href: m.attrs.href }, 0] },
  },
});

const MARKS = { emphasis: 'em', strong: 'strong', link: 'link', delete: 'em' };

function inline(nodes, marks, out) {
  for (const n of nodes) {
    if (n.type === 'text' && n.value) out.push(schema.text(n.value, marks));
    else if (n.type === 'inlineCode' && n.value) out.push(schema.text(n.value, [...marks, schema.marks.code.create()]));
    else if (n.type === 'break') out.push(schema.nodes.hard_break.create());
    else if (MARKS[n.type]) inline(n.children, [...marks, schema.marks[MARKS[n.type]].create(n.type === 'link' ? { href: n.url } : null)], out);
    else if (n.children) inline(n.children, marks, out);
  }
  return out;
}

function blocks(nodes) {
  const out = [];
  for (const n of nodes) {
    switch (n.type) {
      case 'paragraph':
        out.push(schema.nodes.paragraph.create(null, inline(n.children, [], [])));
        break;
      case 'heading':
        out.push(schema.nodes.heading.create({ level: n.depth }, inline(n.children, [], [])));
        break;
      case 'blockquote':
        out.push(schema.nodes.blockquote.create(null, blocks(n.children)));
        break;
      case 'code':
        out.push(schema.nodes.code_block.create(null, n.value ? schema.text(n.value) : null));
        break;
      case 'thematicBreak':
        out.push(schema.nodes.horizontal_rule.create());
        break;
      case 'list':
        out.push(
          schema.nodes[n.ordered ? 'ordered_list' : 'bullet_list'].create(
            null,
            n.children.map((item) => {
              const kids = blocks(item.children);
              if (kids[0]?.type !== schema.nodes.paragraph) kids.unshift(schema.nodes.paragraph.create());
              return schema.nodes.list_item.create(null, kids);
            }),
          ),
        );
        break;
      case 'table':
        for (const row of n.children) out.push(schema.nodes.paragraph.create(null, inline(row.children, [], [])));
        break;
      default:
    }
  }
  if (out.length === 0) out.push(schema.nodes.paragraph.create());
  return out;
}

const name = decodeURIComponent(location.hash.replace(/^#\//, ''));
const text = await (await fetch('/api/' + name)).text();
const tree = unified().use(remarkParse).use(remarkGfm).parse(text);
const doc = schema.nodes.doc.create(null, blocks(tree.children));
new EditorView(document.querySelector('#editor'), {
  state: EditorState.create({ doc, plugins: [history(), keymap({ 'Mod-z': undo, 'Mod-Shift-z': redo }), keymap(baseKeymap)] }),
});
