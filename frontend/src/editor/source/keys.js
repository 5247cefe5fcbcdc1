// What a node means in the file, as a string: equal keys, equal Markdown
// meaning. Empty paragraphs, which Markdown cannot hold, count for nothing,
// and neither do attributes the file does not keep (see writer.js).
import { nodeKey } from '../markdown/writer.js';
import { isVirtual } from './align.js';

const keys = new WeakMap();

// A table row with no text in any cell: the row the editor gives a table of
// only a header, or one added and not typed into yet.
function emptyRow(node) {
  if (node.type.name !== 'table_row') return false;
  let empty = true;
  node.descendants((n) => {
    if (n.isInline) empty = false;
    return empty;
  });
  return empty;
}

export function vkey(node) {
  let k = keys.get(node);
  if (k !== undefined) return k;
  if (node.isTextblock || node.isLeaf) k = nodeKey(node);
  else {
    k = nodeKey(node.type.create(node.attrs)).replace(/\(\)$/, '(');
    node.forEach((c) => {
      if (!isVirtual(c) && !emptyRow(c)) k += vkey(c) + '\u0003';
    });
    k += ')';
  }
  keys.set(node, k);
  return k;
}
