// Places in an open document: the one a line of its file shows up at (a
// search result names a line), and the heading a link's "#fragment" names.
// A line is found through the parser's source positions: the file's top-level
// block holding the line is paired with the editor's block the way saving
// pairs them (same type and text), and the hit is looked for inside it.
import { blocksOf, matchSequences, splitEnvelope } from './preserve.js';
import { nodeSignature } from './markdown-editor.js';
import { findFolded } from '../folder/fold.js';
import { TextSelection } from '@milkdown/kit/prose/state';

/** Offset in `text` of the start of line `line` (from 1); the end for a line past it. */
export function lineOffset(text, line) {
  let at = 0;
  for (let n = 1; n < line; n++) {
    const nl = text.indexOf('\n', at);
    if (nl < 0) return text.length;
    at = nl + 1;
  }
  return at;
}

/**
 * Index of the block (sorted {start, end}) holding `offset`, or of the first
 * one after it when it falls between blocks; -1 past the last.
 */
export function blockIndexAt(blocks, offset) {
  for (let i = 0; i < blocks.length; i++) if (offset < blocks[i].end) return i;
  return -1;
}

/** Text of a node's text nodes with their positions: {text, posAt(i)}. */
function textWithPositions(node, start) {
  let text = '';
  const runs = [];
  node.descendants((n, pos) => {
    if (!n.isText) return true;
    runs.push({ offset: text.length, pos: start + pos });
    text += n.text;
    return false;
  });
  const posAt = (i) => {
    let r = runs[0];
    for (const run of runs) if (run.offset <= i) r = run;
    return r.pos + (i - r.offset);
  };
  return { text, posAt };
}

/**
 * Where line `line` of file text `raw` is in the editor's document `doc`
 * (a ProseMirror node): {from, to} around the first hit of `query` on that
 * line when it can be found, else the start of the block; null when the line
 * is in the front matter or past the body. `parseTree` is the editor's parser.
 */
export function placeOfLine(doc, raw, line, query, parseTree) {
  const env = splitEnvelope(raw);
  const prefixLines = (env.prefix.match(/\n/g) || []).length;
  if (line <= prefixLines) return null;
  const body = env.body;
  const offset = lineOffset(body, line - prefixLines);
  const source = blocksOf(body, parseTree);
  const i = blockIndexAt(source, offset);
  if (i < 0) return null;

  const nodes = [];
  doc.forEach((node, pos) => nodes.push({ node, pos, sig: nodeSignature(node) }));
  const pairs = matchSequences(
    source.map((b) => b.sig),
    nodes.map((n) => n.sig),
  );
  // The block itself, or the nearest one before it that the editor shows.
  let target = null;
  for (const [a, b] of pairs) if (a <= i) target = { a, b };
  if (!target) return nodes.length ? { from: 1, to: 1 } : null;
  const { node, pos } = nodes[target.b];
  const blockStart = pos + 1;
  if (target.a !== i || !query) return { from: blockStart, to: blockStart };

  // Which hit within the block: as many come before it in the block's source.
  const block = source[i];
  const before = findFolded(body.slice(block.start, Math.max(block.start, offset)), query).length;
  const { text, posAt } = textWithPositions(node, pos + 1);
  const hits = findFolded(text, query);
  if (hits.length === 0) return { from: blockStart, to: blockStart };
  const [s, e] = hits[Math.min(before, hits.length - 1)];
  return { from: posAt(s), to: posAt(e - 1) + 1 };
}

/** The slug a heading's text gives in a link: lower case, words joined by "-". */
export function slug(text) {
  return text
    .trim()
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\p{M}\s_-]/gu, '')
    .replace(/\s/g, '-');
}

/** The start of the heading that `fragment` names in `doc`, as {from, to}, or null. */
export function headingPlace(doc, fragment) {
  const want = slug(fragment);
  let found = null;
  doc.descendants((node, pos) => {
    if (found !== null) return false;
    if (node.type.name === 'heading') {
      if (node.textContent === fragment || slug(node.textContent) === want) found = pos + 1;
      return false;
    }
    return true;
  });
  return found === null ? null : { from: found, to: found };
}

/** Selects `place` ({from, to}) in the editor's `view` and scrolls it to a third of the window's height. */
export function showPlace(view, place) {
  const { doc } = view.state;
  const clamp = (p) => Math.max(0, Math.min(doc.content.size, p));
  view.dispatch(view.state.tr.setSelection(TextSelection.create(doc, clamp(place.from), clamp(place.to))));
  view.focus();
  const { top } = view.coordsAtPos(clamp(place.from));
  window.scrollBy({ top: top - window.innerHeight / 3 });
}
