// Where the content of a textblock sits in the file. A textblock's inline
// content (its characters and inline atoms: images, breaks, inline HTML,
// footnote references) is paired one to one with the syntax tree it was read
// from, so that every position in the editor has its offset in the text,
// and the delimiters of emphasis, links and code between two characters are
// known. An edit of the content is then an edit of the text at that place:
// typed characters go in as typed, deleted ones take their own bytes (an
// escape, a character reference, a line ending with the next line's
// container prefix) and the delimiters of a mark left with nothing in it.
import { isLineEnding, valueOffsets } from '../markdown/text-source.js';

const MARK_OF = { emphasis: 'emphasis', strong: 'strong', delete: 'strike_through', link: 'link', linkReference: 'link', inlineCode: 'inlineCode' };
const ATOM_OF = { break: 'hardbreak', image: 'image', imageReference: 'image', html: 'html', footnoteReference: 'footnote_reference' };

const startOf = (n) => n.position?.start?.offset;
const endOf = (n) => n.position?.end?.offset;

/**
 * The source side of inline content: `children` (mdast, offsets into
 * `text` plus `shift`) read as items in order: units ({u: true, from, to,
 * ch | atom, stack}) and the delimiters of marks ({open | close, mark}).
 * Null when the source cannot be paired exactly.
 */
function sourceItems(children, text, shift) {
  const items = [];
  let failed = false;
  const walk = (nodes, stack) => {
    for (const n of nodes) {
      if (failed) return;
      const s = startOf(n);
      const e = endOf(n);
      if (s == null || e == null) return void (failed = true);
      const from = s + shift;
      const to = e + shift;
      if (n.type === 'text') {
        if (!textUnits(n.value, text, from, to, stack, items)) failed = true;
      } else if (n.type === 'inlineCode') {
        let i = from;
        while (text[i] === '`') i++;
        const ticks = i - from;
        let j = to;
        while (j > i && text[j - 1] === '`' && to - j < ticks) j--;
        let inner = text.slice(i, j);
        if (inner.length > 2 && /^[ \n]/.test(inner) && /[ \n]$/.test(inner) && /[^ \n]/.test(inner)) {
          i++;
          j--;
          inner = inner.slice(1, -1);
        }
        // Each character of the code's value is one of the source, but in a
        // table cell, where `\|` is the code's `|`.
        const spans = [];
        for (let p = 0, k = 0; k < n.value.length; k++) {
          const w = inner.startsWith('\\|', p) && n.value[k] === '|' ? 2 : 1;
          if (p >= inner.length || (w === 1 && inner[p] !== n.value[k] && !/\s/.test(inner[p]))) return void (failed = true);
          spans.push([p, p + w]);
          p += w;
          if (k === n.value.length - 1 && p !== inner.length) return void (failed = true);
        }
        if (!n.value.length && inner.length) return void (failed = true);
        const mark = { name: 'inlineCode', md: n, open: null, close: null };
        const inner$ = [...stack, mark];
        mark.open = { open: true, mark, from, to: i };
        items.push(mark.open);
        spans.forEach(([p, q], k) => items.push({ u: true, ch: n.value[k], from: i + p, to: i + q, stack: inner$, code: true }));
        mark.close = { close: true, mark, from: j, to };
        items.push(mark.close);
      } else if (ATOM_OF[n.type]) {
        items.push({ u: true, atom: ATOM_OF[n.type], from, to, stack, md: n });
      } else if (MARK_OF[n.type]) {
        const kids = n.children || [];
        const mark = { name: MARK_OF[n.type], md: n, open: null, close: null };
        const cs = kids.length ? startOf(kids[0]) + shift : null;
        const ce = kids.length ? endOf(kids[kids.length - 1]) + shift : null;
        if (kids.length && (cs == null || ce == null || Number.isNaN(cs) || Number.isNaN(ce))) return void (failed = true);
        // A mark with nothing in it shows nothing: its source is one delimiter.
        mark.open = { open: true, mark, from, to: kids.length ? cs : to };
        items.push(mark.open);
        walk(kids, [...stack, mark]);
        mark.close = { close: true, mark, from: kids.length ? ce : to, to };
        items.push(mark.close);
      } else {
        return void (failed = true);
      }
    }
  };
  walk(children, []);
  if (failed) return null;
  // Whatever lies between items (a container's prefix after a hard break)
  // belongs to the item before it.
  for (let i = 0; i + 1 < items.length; i++) {
    if (items[i].to > items[i + 1].from) return null;
    items[i].to = items[i + 1].from;
  }
  return items;
}

// A text node's value against its source (text-source.js): one unit per
// character.
function textUnits(value, text, s, e, stack, items) {
  const at = valueOffsets(value, text, s, e);
  if (!at) return false;
  for (let j = 0; j < value.length; j++) {
    const u = { u: true, ch: value[j], from: at[j], to: at[j + 1], stack };
    if (isLineEnding(value[j], text, at[j])) u.line = true;
    items.push(u);
  }
  return true;
}

/** The editor's side: one unit per position of `block`'s content: {ch, marks} or {atom, marks}. */
function blockUnits(block) {
  const units = [];
  block.forEach((child) => {
    const marks = child.marks.map((m) => m.type.name).filter((n) => n !== 'scribbetGroup');
    if (child.isText) for (const ch of child.text) for (let k = 0; k < ch.length; k++) units.push({ ch: ch[k], marks });
    else units.push({ atom: child.type.name, line: child.type.name === 'hardbreak' && child.attrs.isInline, marks });
  });
  return units;
}

function compatible(pm, src) {
  if (pm.atom !== undefined) {
    if (src.atom !== undefined) return pm.atom === src.atom && (pm.atom !== 'hardbreak' || !pm.line);
    // A line ending in text (also one written as a character reference).
    return pm.atom === 'hardbreak' && pm.line && (src.line || src.ch === '\n');
  }
  if (src.atom !== undefined) return false;
  if (pm.ch === src.ch) return true;
  // A line ending in a code span shows as a space.
  return src.code && pm.ch === ' ' && src.ch === '\n';
}

const sameNames = (a, b) => a.length === b.length && a.every((n) => b.includes(n));

/**
 * The map of textblock `block` (editor node) read from inline `children`
 * (mdast, offsets + `shift` into `text`) between `start` and `end` (the
 * content's source range), or null when the two cannot be paired.
 */
export function inlineMap(block, children, text, shift, start, end) {
  const items = children.length ? sourceItems(children, text, shift) : [];
  if (!items) return null;
  const units = items.filter((x) => x.u);
  const pm = blockUnits(block);
  if (units.length !== pm.length) return null;
  for (let i = 0; i < pm.length; i++) if (!compatible(pm[i], units[i])) return null;
  if (items.length && items[items.length - 1].to < end) items[items.length - 1].to = end;
  const indexOf = new Map(items.map((x, i) => [x, i]));
  return new InlineMap(block, items, units, indexOf, start, end, text);
}

class InlineMap {
  constructor(block, items, units, indexOf, start, end, text) {
    this.block = block;
    this.items = items;
    this.units = units;
    this.indexOf = indexOf;
    this.start = start;
    this.end = end;
    this.text = text;
  }

  /** The places between content offsets k - 1 and k: [{at, names, after}] from left to right. */
  gaps(k) {
    const lo = k > 0 ? this.indexOf.get(this.units[k - 1]) : -1;
    const hi = k < this.units.length ? this.indexOf.get(this.units[k]) : this.items.length;
    const stackAt = (i) => {
      if (i < 0) return [];
      const it = this.items[i];
      if (it.u) return it.stack;
      const stack = it.mark.md ? this.stackOf(it) : [];
      return stack;
    };
    const out = [];
    let at = lo >= 0 ? this.items[lo].to : this.start;
    out.push({ at, stack: stackAt(lo) });
    for (let i = lo + 1; i < hi; i++) {
      const it = this.items[i];
      at = it.to;
      out.push({ at, stack: stackAt(i) });
    }
    // A unit's own range was stretched over what follows it (a prefix):
    // the first place is before that stretch only for pieces that follow.
    // The editor has each mark once, also where the file nests it.
    return out.map((g) => ({ ...g, names: [...new Set(g.stack.map((m) => m.name))] }));
  }

  // The marks open after delimiter item `it`.
  stackOf(it) {
    const i = this.indexOf.get(it);
    // The stack of the nearest unit inside, or around, this delimiter.
    const mark = it.mark;
    if (it.open) {
      for (let j = i + 1; j < this.items.length; j++) if (this.items[j].u) return this.items[j].stack.slice(0, this.items[j].stack.indexOf(mark) + 1);
      return [mark];
    }
    for (let j = i - 1; j >= 0; j--) if (this.items[j].u) return this.items[j].stack.slice(0, this.items[j].stack.indexOf(mark));
    return [];
  }

  /** The source offset of content offset k for text with marks `names`, or null when no place has exactly those marks. */
  placeFor(k, names) {
    const gaps = this.gaps(k);
    const fit = gaps.find((g) => sameNames(g.names, names));
    return fit ? fit : null;
  }

  /** Source offset where content offset k is, for the caret: the first place. */
  offsetOf(k) {
    return this.gaps(k)[0].at;
  }

  /**
   * The text edits for replacing content [from, to) with literal `insert`
   * carrying marks `names`: [{from, to, text}] ascending, and `caret` (the
   * source offset after the inserted text); null when the marks of the
   * inserted text have no place there.
   */
  edits(from, to, insert, names, { escapePipes = false } = {}) {
    const edits = [];
    const dead = new Set();
    for (let k = from; k < to; k++) {
      const u = this.units[k];
      dead.add(u);
      edits.push({ from: u.from, to: u.to, text: '' });
    }
    // Marks left with nothing in them go, delimiters and all.
    const emptied = new Set();
    if (dead.size) {
      for (const it of this.items) {
        if (!it.open) continue;
        const i0 = this.indexOf.get(it.mark.open);
        const i1 = this.indexOf.get(it.mark.close);
        let any = false;
        let alive = false;
        for (let i = i0 + 1; i < i1; i++) {
          const x = this.items[i];
          if (!x.u) continue;
          any = true;
          if (!dead.has(x)) alive = true;
        }
        if (any && !alive) emptied.add(it.mark);
      }
    }
    // A deletion leaves the caret where the first deleted character was.
    let caret = from < to ? { at: this.units[from].from, length: 0 } : null;
    if (insert !== '') {
      let place = this.placeFor(from, names);
      // Inside marks about to go, the text takes their place.
      if (!place && emptied.size) place = this.gaps(from).find((g) => g.stack.every((m) => !emptied.has(m)) && sameNames(g.names.filter((n, i) => !emptied.has(g.stack[i])), names)) ?? null;
      if (!place) return null;
      // (In a table cell a pipe is escaped inside code too: it would end the cell.)
      const text = escapePipes ? insert.replace(/\|/g, '\\|') : insert;
      // Next to a deleted unit the text goes where that unit was.
      edits.push({ from: place.at, to: place.at, text });
      caret = { at: place.at, length: text.length };
      if (place.stack.some((m) => emptied.has(m))) for (const m of place.stack) emptied.delete(m);
    }
    for (const m of emptied) {
      edits.push({ from: m.open.from, to: m.open.to, text: '' });
      edits.push({ from: m.close.from, to: m.close.to, text: '' });
    }
    // A reference named by its text keeps its definition when the text
    // changes: [new text][old label].
    const touched = new Set();
    const mark = (stack) => {
      for (const m of stack) if (m.md.type === 'linkReference' && m.md.referenceType !== 'full' && !emptied.has(m)) touched.add(m);
    };
    for (const u of dead) mark(u.stack);
    if (insert !== '') {
      const g = this.placeFor(from, names) ?? { stack: [] };
      mark(g.stack);
    }
    for (const m of touched) {
      const label = this.text.slice(m.open.to, m.close.from);
      if (m.md.referenceType === 'shortcut') edits.push({ from: m.close.to, to: m.close.to, text: `[${label}]` });
      else edits.push({ from: m.close.to - 1, to: m.close.to - 1, text: label });
    }
    return { edits: normalize(edits), caret };
  }

  /** The content offset nearest source offset `at` (for putting the caret back), with the marks open there. */
  positionAt(at) {
    let best = 0;
    for (let k = 0; k <= this.units.length; k++) {
      const gaps = this.gaps(k);
      if (gaps[0].at <= at) best = k;
      else break;
    }
    const gaps = this.gaps(best);
    let names = gaps[0].names;
    for (const g of gaps) if (g.at <= at) names = g.names;
    return { offset: best, names };
  }
}

/** Edits sorted and merged where they touch: [{from, to, text}]. */
export function normalize(edits) {
  const sorted = edits.filter((e) => e.from !== e.to || e.text !== '').sort((a, b) => a.from - b.from || (a.to - a.from) - (b.to - b.from));
  const out = [];
  for (const e of sorted) {
    const last = out[out.length - 1];
    if (last && e.from <= last.to && !(e.from === last.to && e.text !== '' && last.text !== '' && e.from === e.to && last.from === last.to)) {
      last.to = Math.max(last.to, e.to);
      last.text += e.text;
    } else out.push({ ...e });
  }
  return out;
}
