// Parsing one part of a long text (see split.js): the part with the
// definitions it may use in front and the first line of the next part
// behind, back to the part's own top-level blocks at their places in the
// whole text. Used by the parse worker and, without workers, in the page.
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import { unified } from 'unified';
import { remarkSourceTree } from './source-tree.js';

/** Markdown to mdast as the editor reads it (remark with GFM), for a worker, which has no editor. */
export function createParser() {
  const processor = unified().use(remarkParse).use(remarkGfm).use(remarkSourceTree);
  return (text) => processor.parse(text);
}

/**
 * `parse(text)` gives an mdast root. `part` = {start, end, line} in the
 * whole text; `slice` its text, `probe` the next part's first line ('' for
 * the last part), `prefix` the definitions in front. Gives {blocks,
 * definitions: [{kind, id, label}], fits}: `fits` is false when the probe
 * did not start a new top-level block (the cut is not a block boundary).
 */
export function parsePart(parse, part, slice, probe, prefix) {
  const tree = parse(prefix + slice + probe);
  const size = slice.length;
  const shift = { offset: part.start - prefix.length, line: part.line - 1 - lineCount(prefix) };
  const blocks = [];
  let fits = probe === '';
  for (const node of tree.children) {
    const at = node.position.start.offset - prefix.length;
    if (at < 0) continue; // a definition put in front
    if (node.position.end.offset - prefix.length > size) {
      // The first block reaching past the part must be the probe's own.
      fits = at === size;
      break;
    }
    shiftPositions(node, shift);
    blocks.push(node);
  }
  return { blocks, definitions: definitionsOf(blocks), fits };
}

function lineCount(text) {
  let n = 0;
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) n++;
  return n;
}

/** Moves the positions of every node of `root` on by `offset` (and `line` lines). */
export function shiftPositions(root, { offset, line = 0 }) {
  const stack = [root];
  while (stack.length) {
    const node = stack.pop();
    const p = node.position;
    if (p) {
      p.start.offset += offset;
      p.end.offset += offset;
      p.start.line += line;
      p.end.line += line;
    }
    if (node.children) for (const c of node.children) stack.push(c);
  }
}

/** The definitions and footnote definitions in `nodes`, nested ones too, in document order. */
export function definitionsOf(nodes, out = []) {
  for (const node of nodes) {
    if (node.type === 'definition') out.push({ kind: 'definition', id: node.identifier, label: node.label ?? node.identifier });
    else if (node.type === 'footnoteDefinition') out.push({ kind: 'footnote', id: node.identifier, label: node.label ?? node.identifier });
    if (node.children && node.type !== 'paragraph' && node.type !== 'heading') definitionsOf(node.children, out);
  }
  return out;
}
