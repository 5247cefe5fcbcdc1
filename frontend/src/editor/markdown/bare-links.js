// A link whose text is its own address (a bare `https://…`, `www.…` or
// e-mail address, or `<https://…>`) is written as that text, so its address
// is whatever the text reads as. Editing its text (typing after it or inside
// it, deleting from it) keeps the two together: the text is read again as
// GFM reads it, and the link mark follows: a new address, a shorter link
// (`https://x.org.`: the dot is not part of it) or none at all. A link with
// text of its own (`[text](url)`) keeps its address whatever its text.
import { Plugin, PluginKey } from '@milkdown/kit/prose/state';
import { isOwnAddress } from './inline.js';
import { holdsCode } from './code-text.js';

// The link runs of `block` (at `pos`): [{from, to, mark, text}].
function linkRuns(block, pos, linkType) {
  const runs = [];
  block.forEach((child, offset) => {
    const mark = child.isText ? child.marks.find((m) => m.type === linkType) : null;
    const last = runs[runs.length - 1];
    if (mark && last && last.to === pos + 1 + offset && last.mark.eq(mark)) {
      last.to += child.nodeSize;
      last.text += child.text;
    } else if (mark) runs.push({ from: pos + 1 + offset, to: pos + 1 + offset + child.nodeSize, mark, text: child.text });
  });
  return runs;
}

// The text from `from` up to the next white space in `block` (at `pos`),
// over text without code or another link, and the character before `from`
// ('' at a line start or after something that is not text).
function wordAt(block, pos, from, linkType, mark) {
  let text = '';
  let before = '';
  let done = false;
  block.forEach((child, offset) => {
    if (done) return;
    const at = pos + 1 + offset;
    const end = at + child.nodeSize;
    if (end <= from) {
      before = child.isText ? child.text[child.text.length - 1] : '';
      return;
    }
    const stops = !child.isText || child.marks.some((m) => m.type.name === 'inlineCode' || (m.type === linkType && !m.eq(mark)));
    if (stops) return void (done = true);
    const part = child.text.slice(Math.max(0, from - at));
    const space = part.search(/\s/);
    if (at < from) before = child.text[from - at - 1];
    text += space < 0 ? part : part.slice(0, space);
    if (space >= 0) done = true;
  });
  return { text, before: /\s/.test(before) ? ' ' : before };
}

/**
 * The fixes for the links whose text was their own address before `trs`
 * and that a change touched: each is read again as GFM reads its text (with
 * what now follows it up to white space, and the character before it). A
 * transaction on `state`, or null. `parse(md)` gives the mdast of Markdown.
 */
export function followBareLinks(trs, oldState, state, parse) {
  const linkType = state.schema.marks.link;
  if (!linkType) return null;
  // The changed ranges, in the new document.
  const ranges = [];
  trs.forEach((tr, t) =>
    tr.mapping.maps.forEach((map, i) => {
      const rest = tr.mapping.slice(i + 1);
      const toNew = (p, assoc) => trs.slice(t + 1).reduce((q, later) => later.mapping.map(q, assoc), rest.map(p, assoc));
      map.forEach((_oldStart, _oldEnd, newStart, newEnd) => ranges.push([toNew(newStart, -1), toNew(newEnd, 1)]));
    }),
  );
  if (!ranges.length) return null;
  const back = trs.map((tr) => tr.mapping.invert()).reverse();
  const toOld = (p, assoc) => back.reduce((q, m) => m.map(q, assoc), p);
  let out = null;
  const seen = new Set();
  for (const [from, to] of ranges) {
    const lo = Math.max(0, Math.min(from, to));
    const hi = Math.min(state.doc.content.size, Math.max(from, to));
    state.doc.nodesBetween(lo, hi, (node, pos) => {
      if (!node.isTextblock) return true;
      if (holdsCode(node) || seen.has(pos)) return false;
      seen.add(pos);
      for (const run of linkRuns(node, pos, linkType)) {
        if (run.to < lo || run.from > hi) continue;
        const { href, title } = run.mark.attrs;
        if (title) continue;
        const oldFrom = toOld(run.from, 1);
        const oldTo = toOld(run.to, -1);
        if (oldFrom >= oldTo || oldTo > oldState.doc.content.size) continue;
        if (!isOwnAddress(oldState.doc.textBetween(oldFrom, oldTo), href) || !oldState.doc.rangeHasMark(oldFrom, oldTo, linkType)) continue;
        const { text, before } = wordAt(node, pos, run.from, linkType, run.mark);
        const link = leadingLink(parse(before + text), before.length);
        if (link && link.url === href && link.end === run.to - run.from) continue;
        out ??= state.tr;
        out.removeMark(run.from, run.to, linkType);
        if (link) out.addMark(run.from, run.from + link.end, linkType.create({ href: link.url, title: null }));
      }
      return false;
    });
  }
  return out;
}

// The link GFM reads at offset `at` of a text, if any: its address and where
// it ends (from `at`).
function leadingLink(tree, at) {
  const para = tree.children?.length === 1 ? tree.children[0] : null;
  const link = para?.type === 'paragraph' ? para.children?.find((n) => n.position?.start?.offset === at) : null;
  if (link?.type !== 'link' || link.title) return null;
  return { url: link.url, end: link.position.end.offset - at };
}

/** The plugin, reading text with `parse` (the editor's remark parser). */
export function bareLinksPlugin(parse) {
  return new Plugin({
    key: new PluginKey('scribbetBareLinks'),
    appendTransaction(trs, oldState, state) {
      if (oldState.doc === state.doc || trs.some((tr) => tr.getMeta('addToHistory') === false || !tr.isGeneric)) return null;
      return followBareLinks(trs, oldState, state, parse);
    },
  });
}
