// What a node means in the file, as a string: equal keys, equal Markdown
// meaning. Empty paragraphs, which Markdown cannot hold, count for nothing,
// and neither do attributes the file does not keep (see writer.js).
import { nodeKey } from '../markdown/writer.js';
import { isVirtual } from './align.js';

const keys = new WeakMap();

export function vkey(node) {
  let k = keys.get(node);
  if (k !== undefined) return k;
  if (node.isTextblock || node.isLeaf) k = nodeKey(node);
  else {
    k = nodeKey(node.type.create(node.attrs)).replace(/\(\)$/, '(');
    node.forEach((c) => {
      if (!isVirtual(c)) k += vkey(c) + '\u0003';
    });
    k += ')';
  }
  keys.set(node, k);
  return k;
}
