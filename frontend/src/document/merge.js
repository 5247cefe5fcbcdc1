// Three-way merge of two versions of a document made from one base, line by
// line: when the two sides changed different lines, the result holds both
// changes. Lines keep their own line ends, so a CRLF file merges as CRLF and
// a change of the final newline is a change of the last line.
//
// Each side is compared with the base by a shortest edit script (Myers'
// diff, as the `diff` package computes it): its cost grows with the size of
// the changes, not with how often a line repeats, so a long note full of
// blank lines merges as fast as a short one. A change of one side that
// overlaps or touches a change of the other (lines next to each other
// included) is merged only when both made the same change there.
import { diffArrays } from 'diff';

const lines = (text) => text.split(/(?<=\n)/);

// Beyond this many lines added and removed between the base and either
// side, the two are not merged: a person compares them instead (the cost of
// the comparison grows with the changes, and a merge of such a rewrite
// means little).
export const MAX_CHANGED_LINES = 5000;

/**
 * The changes of `side` to `base` (arrays of lines) as spans of the base
 * replaced: [{start, end, lines}], base lines [start, end) by `lines`,
 * in order and apart; null when they are more than MAX_CHANGED_LINES.
 */
function changesOf(base, side) {
  const parts = diffArrays(base, side, { maxEditLength: MAX_CHANGED_LINES });
  if (!parts) return null;
  const spans = [];
  let at = 0;
  let open = null;
  for (const part of parts) {
    if (!part.added && !part.removed) {
      at += part.count;
      open = null;
      continue;
    }
    if (!open) spans.push((open = { start: at, end: at, lines: [] }));
    if (part.removed) {
      at += part.count;
      open.end = at;
    } else {
      open.lines.push(...part.value);
    }
  }
  return spans;
}

/** Base lines [start, end) with `spans` (of one side, in order, within them) made. */
function applied(base, start, end, spans) {
  const out = [];
  let at = start;
  for (const s of spans) {
    out.push(...base.slice(at, s.start), ...s.lines);
    at = s.end;
  }
  out.push(...base.slice(at, end));
  return out;
}

const sameLines = (x, y) => x.length === y.length && x.every((line, i) => line === y[i]);

/**
 * The text holding the changes of both `mine` and `theirs` since `base`, or
 * null when they changed the same lines (or lines next to each other)
 * differently: then a person has to choose.
 */
export function mergeTexts(base, mine, theirs) {
  if (mine === theirs || theirs === base) return mine;
  if (mine === base) return theirs;
  const o = lines(base);
  const a = changesOf(o, lines(mine));
  const b = changesOf(o, lines(theirs));
  if (!a || !b) return null;
  const spans = [...a.map((s) => ({ ...s, mine: true })), ...b.map((s) => ({ ...s, mine: false }))].sort((x, y) => x.start - y.start);
  const out = [];
  let at = 0;
  for (let i = 0; i < spans.length; ) {
    // A region: changes that overlap or touch, from either side.
    const group = [spans[i++]];
    const start = group[0].start;
    let end = group[0].end;
    while (i < spans.length && spans[i].start <= end) {
      end = Math.max(end, spans[i].end);
      group.push(spans[i++]);
    }
    out.push(...o.slice(at, start));
    if (group.length === 1) {
      out.push(...group[0].lines);
    } else {
      const ours = applied(o, start, end, group.filter((s) => s.mine));
      if (!sameLines(ours, applied(o, start, end, group.filter((s) => !s.mine)))) return null;
      out.push(...ours);
    }
    at = end;
  }
  out.push(...o.slice(at));
  return out.join('');
}
