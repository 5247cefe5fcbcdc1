// Reading part of the file again after an edit: the top-level blocks around
// the edit, from a place where nothing before can reach into them to a place
// where the next block still starts where it did (checked with its first
// line, as the loader checks its parts), with the document's definitions in
// front so that references read as in the whole text.
import { definitionPrefix, mayRefer } from '../markdown/split.js';
import { shiftPositions } from '../markdown/parse-part.js';

const startOf = (n) => n.position.start.offset;
const endOf = (n) => n.position.end.offset;

// Blocks that a later line can join across a blank line: a list item or a
// footnote takes in an indented line, a list the next item.
const REACHES = new Set(['list', 'footnoteDefinition']);
const blankBetween = (text, a, b) => /\n[ \t]*\n/.test(text.slice(a, b));

/** Every definition and footnote definition label of the document: [{kind, id, label}]. */
export function definitionLabels(nodes, out = []) {
  for (const n of nodes) {
    if (!n) continue;
    if (n.type === 'definition') out.push({ kind: 'definition', id: n.identifier, label: n.label ?? n.identifier });
    else if (n.type === 'footnoteDefinition') out.push({ kind: 'footnote', id: n.identifier, label: n.label ?? n.identifier });
    if (n.children && n.type !== 'paragraph' && n.type !== 'heading') definitionLabels(n.children, out);
  }
  return out;
}

/**
 * Parses again the source nodes [i, j) of `nodes` (top-level mdast blocks
 * in text order, each {md, from, to}) of `text`, widened as needed: gives
 * {i, j, blocks} (the range finally read and its new top-level mdast
 * nodes with offsets in `text`). `parse(md)` is the editor's remark parse,
 * `labels` the document's definitions.
 */
export function reparseRange(text, nodes, i, j, parse, labels) {
  // Back to a block nothing before can join.
  while (i > 0) {
    const prev = nodes[i - 1];
    const at = i < nodes.length ? nodes[i].from : text.length;
    if (!blankBetween(text, prev.to, at) || REACHES.has(prev.md?.type)) i--;
    else break;
  }
  for (;;) {
    // From the end of the block before: what was typed into the gap is read too.
    const start = i > 0 ? nodes[i - 1].to : 0;
    const next = j < nodes.length ? nodes[j].from : text.length;
    let probe = '';
    if (j < nodes.length) {
      const nl = text.indexOf('\n', next);
      probe = text.slice(next, nl < 0 ? text.length : nl);
    }
    const slice = text.slice(start, next);
    const lower = slice.toLowerCase();
    const prefix = definitionPrefix(labels.filter((d) => mayRefer(lower, d.id)));
    const tree = parse(prefix + slice + probe);
    const blocks = [];
    let fits = probe === '';
    for (const node of tree.children) {
      const at = startOf(node) - prefix.length;
      if (at < 0) continue;
      if (endOf(node) - prefix.length > slice.length) {
        fits = at === slice.length;
        break;
      }
      blocks.push(node);
    }
    if (fits || j >= nodes.length) {
      for (const b of blocks) shiftPositions(b, { offset: start - prefix.length });
      return { i, j, blocks };
    }
    j++;
  }
}
