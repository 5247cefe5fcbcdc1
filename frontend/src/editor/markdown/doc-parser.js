// Markdown to the editor's document, in parts. The result is the document
// Milkdown's own parser gives (the same remark transforms, the same node
// runners); what differs is the cost: a node finds its schema type in a list
// made once instead of a new one per node, and the top-level blocks of a
// syntax tree can be turned into nodes a slice at a time, each slice with the
// document's reference definitions beside it so that references resolve as
// they do in the whole document.
import { ParserState } from '@milkdown/kit/transformer';

/**
 * `schema`, `remark` (the editor's remark processor, whose transforms run on
 * every slice), and `off(run)`, which runs `run` with the editor's capture of
 * parsed trees switched off.
 */
export function createDocParser({ schema, remark, off = (run) => run() }) {
  const types = Object.values({ ...schema.nodes, ...schema.marks });
  const match = (node) => {
    const type = types.find((t) => t.spec.parseMarkdown?.match(node));
    if (!type) throw new Error(`the editor has no node for Markdown of type "${node.type}"`);
    return type;
  };

  /** The nodes for mdast `root`'s children, after the editor's transforms (which change `root`). */
  function nodesOf(root, text) {
    const tree = off(() => remark.runSync(root, text));
    const state = new ParserState(schema);
    state.next = (nodes = []) => {
      for (const node of Array.isArray(nodes) ? nodes : [nodes]) {
        const type = match(node);
        type.spec.parseMarkdown.runner(state, node, type);
      }
      return state;
    };
    state.next(tree);
    const doc = state.toDoc();
    const out = [];
    doc.forEach((n) => out.push(n));
    return out;
  }

  const read = (blocks, text, definitions) => {
    const children = definitions.map((d) => clone(d));
    for (const b of blocks) children.push(clone(b));
    return nodesOf({ type: 'root', children }, text);
  };

  return {
    /** The syntax tree of `text`, with source positions. */
    parse: (text) => remark.parse(text),
    /**
     * Top-level nodes for the blocks `blocks` of a tree of `text` whose
     * definitions (every one in the document, nested ones too) are
     * `definitions`. The blocks stay as they were read: the transforms
     * work on copies.
     */
    // The definitions go first: the first definition of a label is the
    // one that counts, and the document's come in document order.
    nodes: read,
    /**
     * The editor's document for `text` (what Milkdown's parser gives): its
     * top-level `nodes`, the mdast block of each (`mds`), the definitions
     * between them (`hidden`) and all top-level `blocks`.
     */
    document(text) {
      const tree = remark.parse(text);
      const blocks = tree.children;
      const mds = blocks.filter((b) => b.type !== 'definition');
      const hidden = blocks.filter((b) => b.type === 'definition');
      const nodes = read(mds, text, definitionsIn(blocks));
      return { nodes, blocks, mds, hidden };
    },
  };
}

// The transforms change the tree's nodes in place: they get copies, and the
// blocks read stay as they were read (their positions are shared).
function clone(node, open = []) {
  if (node.type === 'table') return table(node);
  if (!node.children) return { ...node };
  return { ...node, children: kidsOf(node, MARKS.has(node.type) ? [...open, node.type] : open) };
}

// Emphasis inside emphasis (`*a *b* c*`) is one emphasis in the editor,
// which has each mark once: the inner one is its children.
const MARKS = new Set(['emphasis', 'strong', 'delete']);
const kidsOf = (node, open) => node.children.flatMap((c) => (open.includes(c.type) ? kidsOf(c, open) : [clone(c, open)]));

// A table has the columns of its header row: a longer row's cells past
// them are not part of it, a shorter row has empty cells for the rest, and
// a table of only a header has one empty row (the editor's tables have one).
function table(node) {
  const rows = node.children.map((r) => clone(r));
  const width = rows[0]?.children.length ?? 0;
  const cell = () => ({ type: 'tableCell', children: [] });
  const out = rows.map((r) => ({ ...r, children: r.children.length > width ? r.children.slice(0, width) : [...r.children, ...Array.from({ length: width - r.children.length }, cell)] }));
  if (out.length === 1) out.push({ type: 'tableRow', children: Array.from({ length: width }, cell) });
  return { ...node, children: out };
}

/** Every definition in `blocks` (top-level mdast nodes), nested ones too, in document order. */
export function definitionsIn(blocks, out = []) {
  for (const node of blocks) {
    if (node.type === 'definition') out.push(node);
    else if (node.children && node.type !== 'paragraph' && node.type !== 'heading') definitionsIn(node.children, out);
  }
  return out;
}
