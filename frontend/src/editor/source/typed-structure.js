// Markdown typed on a line of its own that only becomes an element with
// what comes after it: Enter after a code fence (```js) writes its closing
// fence, and Enter after a table's header row (| a | b |) writes a delimiter
// row and a first row to type in, each column as wide as its header cell.
// Both are text edits after the line as typed, which stays as it is; the
// caret goes into the code block or the row's first cell.
import { sourceAt, textblockMap } from './align.js';

const FENCE = /^(`{3,}|~{3,})([^`\s]*)\s*$/;

// The cells of a typed header row: "| a | b |" -> ["a", "b"].
function headerCells(line) {
  if (!/^\|.*\|\s*$/.test(line) || !/[^|\s]/.test(line)) return null;
  const cells = line
    .trim()
    .slice(1, -1)
    .split(/(?<!\\)\|/)
    .map((c) => c.trim());
  return cells.length ? cells : null;
}

/**
 * The text edits for Enter at the end of a paragraph holding only a fence
 * or a header row, in `state` with source state `src`: {edits, caret} or
 * null.
 */
export function structureEdits(state, src) {
  const { $head, empty } = state.selection;
  if (!empty || $head.parentOffset !== $head.parent.content.size) return null;
  const para = $head.parent;
  const code = para.type.name === 'code_block';
  if (!code && (para.type.name !== 'paragraph' || para.childCount !== 1 || !para.firstChild.isText || para.firstChild.marks.length)) return null;
  const place = sourceAt($head, src);
  if (!place || place.md.type !== (code ? 'code' : 'paragraph')) return null;
  const { chain, shift } = place;
  const tb = chain[chain.length - 1];
  const { text } = src;
  const start = tb.md.position.start.offset + shift;
  const end = tb.md.position.end.offset + shift;
  const nl = text.indexOf('\n', start);
  const lineEnd = code && nl >= 0 && nl < end ? nl : end;
  const line = text.slice(start, lineEnd);
  if (line.includes('\n')) return null;
  const map = textblockMap(tb.node, tb.md, text, shift);
  // A fence with nothing after it yet shows as an empty code block.
  if (!map || !!map.code !== code || (code && !(map.empty?.before && map.empty.at === lineEnd))) return null;
  // Continuation lines carry the containers' prefix (list markers as spaces).
  const ls = text.lastIndexOf('\n', start - 1) + 1;
  const prefix = text.slice(ls, start).replace(/[^\s>]/g, ' ');
  const fence = FENCE.exec(line);
  if (fence) {
    const insert = '\n' + prefix + fence[1];
    return { edits: [{ from: lineEnd, to: lineEnd, text: insert }], caret: lineEnd + 1 };
  }
  const cells = code ? null : headerCells(line);
  if (!cells) return null;
  const widths = cells.map((c) => Math.max(1, [...c].length));
  const insert = '\n' + prefix + '| ' + widths.map((w) => '-'.repeat(w)).join(' | ') + ' |\n' + prefix + '| ' + widths.map((w) => ' '.repeat(w)).join(' | ') + ' |';
  // The caret in the first cell of the new row.
  const rowStart = end + insert.lastIndexOf('\n') + 1 + prefix.length;
  return { edits: [{ from: end, to: end, text: insert }], caret: rowStart + 2 };
}
