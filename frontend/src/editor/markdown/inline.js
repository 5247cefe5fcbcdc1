// Inline content as a sequence of tokens, both for the editor's nodes and for
// the source text they were read from, so that an edited paragraph can be
// written as its original bytes with only the changed characters replaced.
//
// A token is one UTF-16 unit of text with its marks, or one inline atom (an
// image, a break, inline HTML, a whole code span). Two tokens are the same
// content when their keys are equal; the keys ignore what Markdown leaves
// to the author's taste (which emphasis character was used).
import { isLineEnding, valueOffsets } from './text-source.js';
import { matchSequences } from './match.js';

const CODE = 'inlineCode';

/** The text a code span shows: each line ending in it reads as a space. */
export function codeSpanText(value) {
  return String(value).replace(/\r\n|\r|\n/g, ' ');
}

// A link whose text is its own address (`https://…`, `www.…`, an e-mail
// address; bare or in `<…>`) has the key of that kind of link whatever the
// address: the address follows from the text, so an edit to the text keeps
// the link's delimiters (`<https://x.org>` stays in its brackets).
const OWN = 'link(=)';

/** Whether `text` is what the link to `href` shows when it is its own address. */
export function isOwnAddress(text, href) {
  if (!text || /\s/.test(text)) return false;
  if (href === text) return /^[a-z][a-z0-9+.-]*:/i.test(text);
  if (href === `http://${text}`) return /^www\./i.test(text);
  return href === `mailto:${text}` && text.includes('@') && !text.includes(':');
}

function markKey(mark, own) {
  const name = mark.type?.name ?? mark.name;
  const attrs = mark.attrs ?? {};
  if (name === 'link') return own || mark.own ? OWN : `link(${attrs.href ?? ''}\u0001${attrs.title ?? ''})`;
  return name;
}

/** The key of one mark of token `t` (from `nodeTokens`). */
export function tokenMarkKey(t, mark) {
  return markKey(mark, t.own && mark.type?.name === 'link');
}

/** A key for a set of marks, independent of their order. */
export function marksKey(marks, own = false) {
  return marks.map((m) => markKey(m, own)).sort().join('+');
}

// The children of `block` in a link whose text is its own address.
function ownLinkChildren(block) {
  const own = new Set();
  let run = [];
  let text = '';
  let mark = null;
  const end = () => {
    if (mark && !mark.attrs.title && isOwnAddress(text, mark.attrs.href)) for (const c of run) own.add(c);
    run = [];
    text = '';
    mark = null;
  };
  block.forEach((child) => {
    const link = child.isText ? child.marks.find((m) => m.type.name === 'link') : null;
    if (!link || !mark || !link.eq(mark)) end();
    if (!link) return;
    mark = link;
    run.push(child);
    text += child.text;
  });
  end();
  return own;
}

function atomKey(node) {
  const a = node.attrs;
  switch (node.type.name) {
    case 'hardbreak':
      return a.isInline ? 'softbreak' : 'hardbreak';
    case 'image':
      return `image(${a.src ?? ''}\u0001${a.alt ?? ''}\u0001${a.title ?? ''})`;
    case 'html':
      return `html(${a.value ?? ''})`;
    default:
      return `${node.type.name}(${JSON.stringify(a)})`;
  }
}

/** The tokens of an editor textblock: [{key, node?, ch?, marks}]. */
export function nodeTokens(block) {
  const out = [];
  const ownLinks = ownLinkChildren(block);
  block.forEach((child) => {
    const own = ownLinks.has(child);
    const mk = marksKey(child.marks, own);
    if (child.isText) {
      if (child.marks.some((m) => m.type.name === CODE)) {
        out.push({ key: `code(${child.text})|${mk}`, node: child, marks: child.marks });
      } else {
        for (let i = 0; i < child.text.length; i++) out.push({ key: `${child.text[i]}|${mk}`, ch: child.text[i], marks: child.marks, own });
      }
    } else out.push({ key: `${atomKey(child)}|${mk}`, node: child, marks: child.marks });
  });
  return out;
}

/**
 * The source side of a textblock: its inline mdast `children` (with offsets
 * into `text`), read as pieces that tile [start, end): tokens, and the
 * opening and closing delimiters of marks. `definitions` maps a normalised
 * label to {url, title}. Returns null when the source cannot be mapped
 * exactly (the caller then writes the block afresh).
 */
export function sourcePieces(children, text, start, end, definitions) {
  const pieces = [];
  const marks = [];
  const fail = { failed: false };
  const open = (name, attrs, from, to) => {
    const mark = { name, attrs, id: pieces.length };
    pieces.push({ kind: 'open', mark, from, to });
    return mark;
  };
  const walk = (nodes, stack) => {
    for (const n of nodes) {
      if (fail.failed) return;
      const s = n.position?.start?.offset;
      const e = n.position?.end?.offset;
      if (s == null || e == null) return void (fail.failed = true);
      const mk = marksKey(stack);
      switch (n.type) {
        case 'text':
          textTokens(n.value, text, s, e, stack, mk, pieces, fail);
          break;
        case 'break':
          pieces.push({ kind: 'tok', key: `hardbreak|${mk}`, from: s, to: e });
          break;
        case 'inlineCode':
          pieces.push({ kind: 'tok', key: `code(${codeSpanText(n.value)})|${marksKey([...stack, { name: CODE }])}`, from: s, to: e });
          break;
        case 'html':
          pieces.push({ kind: 'tok', key: `html(${n.value})|${mk}`, from: s, to: e });
          break;
        case 'image':
        case 'imageReference': {
          const def = n.type === 'image' ? n : definitions.get(normalizeLabel(n.label ?? n.identifier));
          if (!def) return void (fail.failed = true);
          pieces.push({ kind: 'tok', key: `image(${def.url ?? ''}\u0001${n.alt ?? ''}\u0001${def.title ?? ''})|${mk}`, from: s, to: e });
          break;
        }
        case 'footnoteReference':
          return void (fail.failed = true);
        case 'emphasis':
        case 'strong':
        case 'delete':
        case 'link':
        case 'linkReference': {
          if (!n.children?.length) return void (fail.failed = true);
          let name = n.type === 'delete' ? 'strike_through' : n.type;
          let attrs;
          if (n.type === 'link' || n.type === 'linkReference') {
            const def = n.type === 'link' ? n : definitions.get(normalizeLabel(n.label ?? n.identifier));
            if (!def) return void (fail.failed = true);
            name = 'link';
            attrs = { href: def.url, title: def.title ?? null };
          }
          const cs = n.children[0].position?.start?.offset;
          const ce = n.children[n.children.length - 1].position?.end?.offset;
          if (cs == null || ce == null) return void (fail.failed = true);
          const mark = open(name, attrs, s, cs);
          if (name === 'link' && !attrs.title && n.children.length === 1 && n.children[0].type === 'text' && isOwnAddress(n.children[0].value, attrs.href)) mark.own = true;
          // `[text]` and `[text][]` name their definition by their text: the
          // label as written, for when the text changes.
          if (n.type === 'linkReference' && n.referenceType !== 'full') mark.label = text.slice(cs, ce);
          marks.push(mark);
          walk(n.children, [...stack, mark]);
          pieces.push({ kind: 'close', mark, from: ce, to: e, end: e });
          break;
        }
        default:
          return void (fail.failed = true);
      }
    }
  };
  walk(children, []);
  if (fail.failed) return null;
  // Tile [start, end): whatever lies between pieces (a container's prefix
  // after a line break) belongs to the piece before it.
  if (pieces.length === 0) return { pieces, marks, start, end };
  if (pieces[0].from !== start) pieces.unshift({ kind: 'lead', from: start, to: pieces[0].from });
  for (let i = 0; i < pieces.length - 1; i++) {
    if (pieces[i].to > pieces[i + 1].from) return null;
    pieces[i].to = pieces[i + 1].from;
  }
  pieces[pieces.length - 1].to = end;
  return { pieces, marks, start, end };
}

// A text node's value against its source (text-source.js): a token per
// character, a line ending of the source a soft break.
function textTokens(value, text, s, e, stack, mk, pieces, fail) {
  const at = valueOffsets(value, text, s, e);
  if (!at) return void (fail.failed = true);
  for (let j = 0; j < value.length; j++) {
    const key = isLineEnding(value[j], text, at[j]) ? `softbreak|${mk}` : `${value[j]}|${mk}`;
    pieces.push({ kind: 'tok', key, from: at[j], to: at[j + 1] });
  }
}

/** Reference labels compare case-insensitively with collapsed white space. */
export function normalizeLabel(label) {
  return String(label).replace(/[\t\n\r ]+/g, ' ').trim().toLowerCase().toUpperCase();
}

/**
 * Writes the new tokens `next` over the source pieces: the source bytes of
 * every kept token and of every delimiter still needed, and new text only
 * where the content changed. `insert(tokens, extraMarks)` gives the Markdown
 * for new tokens that need `extraMarks` beyond the marks around them, as
 * {text, fresh: true}. Returns a list of segments ({text} copied, or the
 * inserts), or null when the change cannot be placed.
 */
export function splice(src, text, next, insert) {
  const toks = src.pieces.filter((p) => p.kind === 'tok');
  const tokIndex = new Map(toks.map((p, i) => [p, i]));
  const pairs = matchSequences(
    toks.map((t) => t.key),
    next.map((t) => t.key),
  );
  const keep = new Uint8Array(toks.length);
  for (const [i] of pairs) keep[i] = 1;

  // A mark stays while some token inside it stays.
  const markLive = new Set();
  const stack = [];
  for (const p of src.pieces) {
    if (p.kind === 'open') stack.push(p.mark);
    else if (p.kind === 'close') stack.pop();
    else if (p.kind === 'tok' && keep[tokIndex.get(p)]) for (const m of stack) markLive.add(m);
  }
  const live = (p) => (p.kind === 'tok' ? keep[tokIndex.get(p)] === 1 : p.kind === 'lead' || markLive.has(p.mark));

  // Insertions: new tokens between kept ones, placed after piece index `at`
  // (-1: at the start).
  const pieceOfTok = toks.map((t) => src.pieces.indexOf(t));
  const inserts = [];
  let pj = -1;
  let pi = -1;
  for (const [i, j] of [...pairs, [toks.length, next.length]]) {
    if (j > pj + 1) {
      const lo = pi < 0 ? -1 : pieceOfTok[pi];
      const hi = i >= toks.length ? src.pieces.length : pieceOfTok[i];
      inserts.push({ lo, hi, tokens: next.slice(pj + 1, j) });
    }
    pi = i;
    pj = j;
  }

  const placed = new Map(); // piece index -> segments to put after it
  for (const ins of inserts) {
    // Marks around each gap between live pieces in (lo, hi].
    let best = null;
    const needs = ins.tokens.map((t) => new Set(t.marks.map((m) => tokenMarkKey(t, m))));
    const common = needs.reduce((acc, s) => new Set([...acc].filter((k) => s.has(k))));
    const ctxAt = (after) => {
      const open = [];
      for (let p = 0; p <= after; p++) {
        const piece = src.pieces[p];
        if (!live(piece)) continue;
        if (piece.kind === 'open') open.push(piece.mark);
        else if (piece.kind === 'close') open.splice(open.lastIndexOf(piece.mark), 1);
      }
      return open;
    };
    for (let after = ins.lo; after < ins.hi; after++) {
      if (after >= 0 && !live(src.pieces[after]) && after !== ins.lo) continue;
      const ctx = ctxAt(after);
      const keys = ctx.map(markKey);
      if (!keys.every((k) => common.has(k))) continue;
      const extra = keys.length;
      // Prefer the fullest context; among equals, the place right after
      // the token before (where the caret was).
      if (!best || extra > best.extra) best = { after, ctx, extra };
    }
    if (!best) return null;
    const seg = insert(ins.tokens, best.ctx.map(markKey));
    if (seg === null) return null;
    if (!placed.has(best.after)) placed.set(best.after, []);
    placed.get(best.after).push(seg);
  }

  // A reference named by its text whose text changed names its definition
  // by the label it had: `[new text][old text]`.
  const relabel = new Set();
  const inside = [];
  src.pieces.forEach((p, idx) => {
    if (p.kind === 'open') inside.push({ mark: p.mark, changed: false });
    else if (p.kind === 'close') {
      const m = inside.pop();
      if (m.changed && p.mark.label != null) relabel.add(p);
      if (m.changed && inside.length) inside[inside.length - 1].changed = true;
    } else if (p.kind === 'tok' && !keep[tokIndex.get(p)]) for (const m of inside) m.changed = true;
    if (placed.has(idx)) for (const m of inside) m.changed = true;
  });

  const out = [];
  if (placed.has(-1)) out.push(...placed.get(-1));
  src.pieces.forEach((p, idx) => {
    if (relabel.has(p) && live(p)) out.push({ text: `][${p.mark.label}]` + text.slice(p.end, p.to) });
    else if (live(p)) out.push({ text: text.slice(p.from, p.to) });
    if (placed.has(idx)) out.push(...placed.get(idx));
  });
  return out;
}
