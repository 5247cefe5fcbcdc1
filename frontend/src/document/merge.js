// Three-way merge of two versions of a document made from one base, line by
// line: when the two sides changed different lines, the result holds both
// changes. Lines keep their own line ends, so a CRLF file merges as CRLF and
// a change of the final newline is a change of the last line.
import { diff3Merge } from 'node-diff3';

const lines = (text) => text.split(/(?<=\n)/);

/**
 * The text holding the changes of both `mine` and `theirs` since `base`, or
 * null when they changed the same lines (or lines next to each other)
 * differently: then a person has to choose.
 */
export function mergeTexts(base, mine, theirs) {
  if (mine === theirs || theirs === base) return mine;
  if (mine === base) return theirs;
  let out = '';
  for (const region of diff3Merge(lines(mine), lines(base), lines(theirs))) {
    if (region.conflict) return null;
    out += region.ok.join('');
  }
  return out;
}
