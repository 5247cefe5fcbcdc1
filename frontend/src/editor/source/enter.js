// Enter inside a paragraph splits it in the file as a text edit: the text
// after the caret keeps its bytes, and only the break is new. In a list
// item's first paragraph the break starts a new item with the item's own
// marker (the next number in a numbered list, the items after it moving on
// by one where they count up; the same number where all have it); elsewhere it is a blank line with the
// container's prefix. Emphasis the caret is in is closed before the break
// and opened again after it. Where a break cannot be written so (inside a
// link or a code span, a heading, a table), Enter does what the editor's
// keys do. Backspace at the start of a paragraph (Delete at the end) joins
// it with the paragraph or heading beside it the same way: the bytes of
// both stay, and what lay between their texts goes (definitions there go on
// after them). Backspace at the start of the first item of a list takes
// only its marker out: the items after it keep their bytes and numbers,
// after a blank line that parts them from the new paragraph.
import { pairChildren, sourceAt, textblockMap } from './align.js';

const startOf = (n) => n.position.start.offset;
const endOf = (n) => n.position.end.offset;
const SPLITTABLE = new Set(['emphasis', 'strong', 'strike_through']);
const MARKER = /^(?:([-*+])|(\d{1,9})([.)]))([ \t]+)?/;

// The text before offset `s` on its line, as the prefix of a line that
// continues the same containers (list markers become spaces).
function prefixAt(text, s) {
  const ls = text.lastIndexOf('\n', s - 1) + 1;
  return text.slice(ls, s).replace(/[^\s>]/g, ' ');
}

/**
 * The text edits for Enter at the caret of `state` (an empty selection in
 * a paragraph, not at its ends) with the source state `src`: {edits,
 * caret} or null.
 */
export function splitEdits(state, src) {
  const { $head, empty } = state.selection;
  if (!empty || $head.parent.type.name !== 'paragraph' || $head.depth < 1) return null;
  const at = $head.parentOffset;
  if (at === 0 || at === $head.parent.content.size) return null;
  const place = sourceAt($head, src);
  if (!place || place.md.type !== 'paragraph') return null;
  const { chain, shift } = place;
  const tb = chain[chain.length - 1];
  const parent = chain.length > 1 ? chain[chain.length - 2] : null;
  if (parent && !['blockquote', 'list_item'].includes(parent.node.type.name)) return null;
  if (chain.some((c) => ['table', 'footnote_definition'].includes(c.node.type.name))) return null;
  const { text } = src;
  const map = textblockMap(tb.node, tb.md, text, shift);
  if (!map || map.code) return null;
  // The place between the two characters where only the marks around both
  // are open: those are closed before the break and opened after it.
  const before = map.units[at - 1].stack;
  const after = map.units[at].stack;
  let n = 0;
  while (n < before.length && n < after.length && before[n] === after[n]) n++;
  const common = before.slice(0, n);
  if (common.some((m) => !SPLITTABLE.has(m.name))) return null;
  const gap = map.gaps(at).find((g) => g.stack.length === n && g.stack.every((m, i) => m === common[i]));
  if (!gap) return null;
  const delimiter = (m) => text.slice(m.open.from, m.open.to);
  const close = common.map(delimiter).reverse().join('');
  const open = common.map(delimiter).join('');
  const edits = [];
  let brk;
  const item = parent?.node.type.name === 'list_item' && parent.md.children?.[0] === tb.md ? parent : null;
  if (item) {
    const itemStart = startOf(item.md) + shift;
    const m = MARKER.exec(text.slice(itemStart, startOf(tb.md) + shift));
    if (!m) return null;
    const list = chain[chain.length - 3];
    const spaces = m[4] && !m[4].includes('\t') && m[4].length <= 4 ? m[4] : ' ';
    let marker = m[1] ?? `${Number(m[2]) + 1}${m[3]}`;
    if (m[2] !== undefined) {
      // The items after it count on from the new one where they counted up.
      const items = list.md.children;
      const i = items.indexOf(item.md);
      const heads = items.map((it) => MARKER.exec(text.slice(startOf(it) + shift, endOf(it) + shift)));
      const sequential = heads.every((h, j) => h?.[2] !== undefined && (j === 0 || Number(h[2]) === Number(heads[j - 1][2]) + 1));
      const same = heads.every((h) => h?.[2] === m[2]);
      if (sequential) {
        for (let j = i + 1; j < items.length; j++) {
          const s = startOf(items[j]) + shift;
          edits.push({ from: s, to: s + heads[j][2].length, text: String(Number(heads[j][2]) + 1) });
        }
      }
      // A list numbered 1., 1., 1. goes on so.
      marker = `${same && items.length > 1 ? m[2] : Number(m[2]) + 1}${m[3]}`;
    }
    const box = item.md.checked != null ? '[ ] ' : '';
    brk = '\n' + prefixAt(text, itemStart) + marker + spaces + box;
  } else {
    const prefix = prefixAt(text, startOf(tb.md) + shift);
    brk = '\n' + prefix.replace(/[ \t]+$/, '') + '\n' + prefix;
  }
  // White space at the break stays outside the emphasis: "*a *" is no
  // emphasis.
  const inside = (u) => u && /^[ \t]$/.test(u.ch ?? '') && common.every((m, i) => u.stack[i] === m);
  let i = at;
  while (common.length && i > 0 && inside(map.units[i - 1])) i--;
  let j = at;
  while (common.length && j < map.units.length && inside(map.units[j])) j++;
  const closeAt = i < at ? map.units[i].from : gap.at;
  const openAt = j > at && j < map.units.length ? map.units[j].from : gap.at;
  const own = [
    { from: closeAt, to: closeAt, text: close },
    { from: gap.at, to: gap.at, text: brk },
    { from: openAt, to: openAt, text: open },
  ];
  const merged = [];
  for (const x of own) {
    const last = merged[merged.length - 1];
    if (last && last.from === x.from) last.text += x.text;
    else if (x.text !== '' || x === own[1]) merged.push({ ...x });
  }
  edits.push(...merged);
  edits.sort((a, b) => a.from - b.from);
  return { edits, caret: openAt + close.length + brk.length + open.length };
}

// The source range of a paragraph's or heading's text, or null when empty.
function textRange(md, shift) {
  const kids = md.children || [];
  return kids.length ? [startOf(kids[0]) + shift, endOf(kids[kids.length - 1]) + shift] : null;
}

/**
 * The text edits for Backspace at the start (`backward`) or Delete at the
 * end of a paragraph next to another paragraph or heading in the same
 * container: the two join in the file as they do on screen, by taking out
 * what lies between their texts. {edits, caret} or null.
 */
export function joinEdits(state, src, backward) {
  const { $head, empty } = state.selection;
  if (!empty || src.deferred >= 0 || !['paragraph', 'heading'].includes($head.parent.type.name)) return null;
  if ($head.parentOffset !== (backward ? 0 : $head.parent.content.size)) return null;
  const place = sourceAt($head, src);
  if (!place) return null;
  const { chain, md, shift } = place;
  const depth = $head.depth;
  const index = $head.index(depth - 1);
  const other = index + (backward ? -1 : 1);
  const container = $head.node(depth - 1);
  if (other < 0 || other >= container.childCount) return null;
  const [first, second] = backward ? [container.child(other), $head.parent] : [$head.parent, container.child(other)];
  if (second.type.name !== 'paragraph' || !['paragraph', 'heading'].includes(first.type.name)) return null;
  let otherMd;
  if (depth === 1) {
    const e = src.entries[other];
    otherMd = e?.md ? { md: e.md, shift: e.from - startOf(e.md) } : null;
  } else {
    const parent = chain[chain.length - 2];
    const pairs = parent.md ? pairChildren(parent.node, parent.md) : null;
    otherMd = pairs?.[other] ? { md: pairs[other], shift } : null;
  }
  if (!otherMd) return null;
  const a = textRange(backward ? otherMd.md : md, backward ? otherMd.shift : shift);
  const b = textRange(backward ? md : otherMd.md, backward ? shift : otherMd.shift);
  if (!a || !b || a[1] > b[0]) return null;
  // Definitions between the two go on after them.
  const defs = src.hidden.filter((h) => h.from >= a[1] && h.to <= b[0]);
  if (defs.length && depth > 1) return null;
  const edits = [{ from: a[1], to: b[0], text: '' }];
  if (defs.length) edits.push({ from: b[1], to: b[1], text: defs.map((h) => '\n\n' + src.text.slice(h.from, h.to)).join('') });
  return { edits, caret: a[1] };
}

/**
 * The text edits for Backspace at the start of the first item of a
 * top-level list when that item is one paragraph: its marker goes, and the
 * items after it stay as they are, parted from the paragraph by a blank
 * line. {edits, caret} or null.
 */
export function liftEdits(state, src) {
  const { $head, empty } = state.selection;
  if (!empty || src.deferred >= 0 || $head.depth !== 3 || $head.parentOffset !== 0 || $head.parent.type.name !== 'paragraph') return null;
  const list = $head.node(1);
  const item = $head.node(2);
  if (!['bullet_list', 'ordered_list'].includes(list.type.name) || $head.index(1) !== 0 || item.childCount !== 1 || item.attrs.checked != null) return null;
  const place = sourceAt($head, src);
  if (!place || place.chain.length !== 3 || place.md.type !== 'paragraph') return null;
  const { chain, md, shift } = place;
  const { text } = src;
  const listMd = chain[0].md;
  const para = textRange(md, shift);
  if (!para || listMd.type !== 'list' || chain[1].md?.type !== 'listItem') return null;
  // The list's first line holds only its indentation and the marker before
  // the paragraph, and a blank line (or nothing) is before it.
  const lineStart = text.lastIndexOf('\n', startOf(listMd) + shift - 1) + 1;
  if (!/^[ \t]*(?:[-*+]|\d{1,9}[.)])[ \t]*$/.test(text.slice(lineStart, para[0]))) return null;
  if (lineStart > 0 && !/(?:^|\n)[ \t]*\n$/.test(text.slice(0, lineStart))) return null;
  // (The line's indentation stays: it is not the marker's.)
  const from = lineStart + /^[ \t]*/.exec(text.slice(lineStart))[0].length;
  const edits = [{ from, to: para[0], text: '' }];
  const rest = chain[0].md.children[1];
  if (rest && !/\n[ \t]*\n/.test(text.slice(para[1], startOf(rest) + shift))) edits.push({ from: para[1], to: para[1], text: '\n' });
  return { edits, caret: from };
}
