// Saving without rewriting. The editor turns a document into its own
// normalised Markdown; written back as is, that would change list markers,
// heading styles, table padding and more in every block of the file. Instead
// the loaded text is split into top-level blocks by the parser's source
// positions, and a save writes the original bytes of every block the user did
// not touch (and of the gaps between them), and the editor's Markdown only for
// the blocks that changed. Front matter, a byte order mark, the file's line
// endings and its final newline are kept; reference-link definitions (which
// the editor inlines into the links) are never dropped.
//
// The editor's side comes as `ser` = {text, key, blocks: [{text, sig, id}],
// run(i, j)}: its Markdown block by block (see markdown-editor.js), so that a
// save needs no parse of the whole document, and serializes only the blocks
// that are not the ones loaded. The file's side is split by `parseTree`,
// the editor's own parser, so that blocks are split as the editor reads them.

import { matchSequences, matchUnique } from './markdown/match.js';

export { matchSequences };

const FRONT_MATTER = /^(---|\+\+\+)[ \t]*\r?\n(?:[^]*?\r?\n)?(\1|\.\.\.)[ \t]*(?:\r?\n|$)/;

/**
 * Splits raw file text into what the editor should not see (a byte order
 * mark and front matter, kept as `prefix`) and the body it edits, with CRLF
 * line endings turned into LF. `rawOffset(i)` maps an offset in `body` back
 * to the raw text; `eol` is the line ending new text should use.
 */
export function splitEnvelope(raw) {
  let prefixLen = 0;
  if (raw.startsWith('\uFEFF')) prefixLen = 1;
  const fm = FRONT_MATTER.exec(raw.slice(prefixLen));
  if (fm && (fm[1] === '---' ? fm[2] !== '+++' : fm[2] === '+++')) prefixLen += fm[0].length;
  const prefix = raw.slice(0, prefixLen);
  const rawBody = raw.slice(prefixLen);

  // Offsets (in the body) of each removed "\r", ascending.
  const removed = [];
  let body = rawBody;
  if (rawBody.includes('\r\n')) {
    const parts = rawBody.split('\r\n');
    let pos = 0;
    for (let i = 0; i < parts.length - 1; i++) {
      pos += parts[i].length;
      removed.push(pos);
      pos += 1; // the "\n" that stays
    }
    body = parts.join('\n');
  }
  const crlf = removed.length;
  const lf = (body.match(/\n/g) || []).length;
  const eol = crlf > 0 && crlf * 2 >= lf ? '\r\n' : '\n';

  const rawOffset = (i) => {
    // Number of removed "\r" before body offset i.
    let lo = 0;
    let hi = removed.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (removed[mid] < i) lo = mid + 1;
      else hi = mid;
    }
    return i + lo;
  };
  return { prefix, body, rawBody, rawOffset, eol, crs: removed };
}

/** Text content of an mdast node, for matching blocks across syntaxes. */
function plainText(node) {
  if (typeof node.value === 'string') return node.value;
  let out = node.alt || '';
  if (node.children) for (const c of node.children) out += plainText(c);
  return out;
}

/** Block type and text of a source block; the editor gives the same for its nodes. */
function signature(node) {
  const type =
    node.type === 'heading' ? `heading${node.depth}` : node.type === 'list' ? `list${!!node.ordered}` : node.type;
  return `${type}\u0000${plainText(node).replace(/\s+/g, '')}`;
}

/**
 * Reference definitions inside a block (in a list or a quote), as top-level
 * Markdown lines: the editor inlines them into their links, so a rewritten
 * block would lose them for links elsewhere that still use them.
 */
export function nestedDefinitions(node, out = []) {
  for (const child of node.children || []) {
    if (child.type === 'definition') {
      const url = /[\s()<>]/.test(child.url) || child.url === '' ? `<${child.url.replace(/[<>]/g, encodeURIComponent)}>` : child.url;
      const title = child.title == null ? '' : ` "${child.title.replace(/["\\]/g, '\\$&')}"`;
      out.push(`[${child.label ?? child.identifier}]: ${url}${title}`);
    } else nestedDefinitions(child, out);
  }
  return out;
}

/** Top-level blocks of `text`: {start, end, type, sig, nested} by source offsets. */
export function blocksOf(text, parseTree) {
  return blocksOfTree(parseTree(text));
}

function blocksOfTree(tree) {
  const blocks = [];
  for (const node of tree.children) {
    const start = node.position?.start?.offset;
    const end = node.position?.end?.offset;
    if (start == null || end == null) continue;
    const nested = node.nestedDefinitions ?? nestedDefinitions(node);
    blocks.push({ start, end, type: node.type, sig: signature(node), nested });
  }
  return blocks;
}

/**
 * What a save is measured against: the raw text as loaded (or last taken as
 * the base), and the editor's own Markdown for it, `ser`.
 *
 * The original blocks are grouped into chunks, each owning a run of the
 * serialized blocks: a matched pair is a chunk of one and one; the unmatched
 * blocks between two matches form one chunk together. Definitions are
 * invisible in the editor: they own no serialized block and are always kept.
 */
export function makeBaseline(raw, ser, parseTree) {
  const env = splitEnvelope(raw);
  const tree = parseTree(env.body);
  const orig = blocksOfTree(tree);

  const visible = [];
  orig.forEach((b, i) => b.type !== 'definition' && visible.push(i));
  const pairs = matchSequences(
    visible.map((i) => orig[i].sig),
    ser.blocks.map((b) => b.sig),
  ).map(([v, k]) => [visible[v], k]);

  const chunks = [];
  const push = (i0, i1, k0, k1) => {
    // Original blocks [i0, i1) own serialized blocks [k0, k1).
    const defs = [];
    const own = [];
    for (let i = i0; i < i1; i++) (orig[i].type === 'definition' ? defs : own).push(i);
    if (k0 === k1) {
      for (let i = i0; i < i1; i++) chunks.push(chunkOf(orig, i, i + 1, k0, k0, []));
      return;
    }
    if (own.length === 0) {
      // Serialized blocks with no source: they are kept by writing nothing.
      chunks.push({ from: null, to: null, k0, k1, defs: [], nested: [], type: null });
      for (const i of defs) chunks.push(chunkOf(orig, i, i + 1, k1, k1, []));
      return;
    }
    // Definitions before the first own block and after the last stay outside.
    for (const i of defs) if (i < own[0]) chunks.push(chunkOf(orig, i, i + 1, k0, k0, []));
    const inner = defs.filter((i) => i > own[0] && i < own[own.length - 1]);
    chunks.push(chunkOf(orig, own[0], own[own.length - 1] + 1, k0, k1, inner));
    for (const i of defs) if (i > own[own.length - 1]) chunks.push(chunkOf(orig, i, i + 1, k1, k1, []));
  };
  let pi = 0;
  let pk = 0;
  for (const [i, k] of pairs) {
    if (i > pi || k > pk) push(pi, i, pk, k);
    push(i, i + 1, k, k + 1);
    pi = i + 1;
    pk = k + 1;
  }
  if (pi < orig.length || pk < ser.blocks.length) push(pi, orig.length, pk, ser.blocks.length);

  const serNodes = ser.blocks.map((b) => b.node);
  let context = null;
  // What the editor needs to write a changed block in the file's own way:
  // the source of each single original block with the node it loaded as,
  // the document's conventions and its reference definitions.
  const writeContext = () => {
    if (context) return context;
    const defs = [];
    for (const b of orig) if (b.type === 'definition') defs.push(env.body.slice(b.start, b.end));
    for (const b of orig) defs.push(...b.nested);
    const origins = chunks.map((c) =>
      c.type !== null && c.type !== 'definition' && serNodes[c.k0]
        ? { text: env.body.slice(c.from, c.to), node: serNodes[c.k0], lead: leadAt(env.body, c.from) }
        : null,
    );
    context = { tree, body: env.body, definitions: defs.join('\n'), origins };
    return context;
  };
  return { raw, env, orig, chunks, serialized: versionOf(ser), serBlocks: ser.blocks, writeContext };
}

function chunkOf(orig, i0, i1, k0, k1, defs) {
  const single = i1 - i0 === 1 && k1 - k0 === 1;
  const nested = [];
  for (let i = i0; i < i1; i++) nested.push(...orig[i].nested);
  const sigType = single ? orig[i0].sig.slice(0, orig[i0].sig.indexOf('\u0000')) : null;
  return { from: orig[i0].start, to: orig[i1 - 1].end, k0, k1, defs, nested, type: single ? orig[i0].type : null, sigType };
}

/**
 * The file text to write for the editor's current Markdown `ser`, given the
 * baseline: original bytes wherever the editor's blocks of a chunk are all
 * still there, in order and next to each other, and the editor's Markdown
 * elsewhere.
 */
export function compose(base, ser) {
  if (versionOf(ser) === base.serialized) return base.raw;
  const { env, chunks } = base;
  if (base.orig.length === 0) {
    // Everything is new: written as new content is anywhere, in the
    // conventions a document without any of its own gets.
    if (ser.blocks.length === 0) return env.prefix;
    const text = writeBlocks(base, ser, { from: 0, to: ser.blocks.length, replaces: [] });
    return env.prefix + convertEol(text + '\n', env.eol);
  }

  const curCount = ser.blocks.length;
  const newPos = new Int32Array(base.serBlocks.length).fill(-1);
  for (const [k, j] of matchBlocks(base.serBlocks, ser.blocks)) newPos[k] = j;
  // keptFrom[k]: position in cur of the first kept block at or after k.
  const keptFrom = new Int32Array(newPos.length);
  for (let k = newPos.length - 1, at = curCount; k >= 0; k--) {
    if (newPos[k] >= 0) at = newPos[k];
    keptFrom[k] = at;
  }

  // items: {chunk: c} keeps chunk c's original text; {from, to} writes the
  // editor's blocks [from, to); {defs: c} writes the definitions inside a
  // replaced chunk c.
  const items = [];
  const replaced = new Set();
  let pending = []; // chunks replaced by the next editor blocks written
  let next = 0;
  const emitUpTo = (end) => {
    if (next >= end) return;
    const last = items[items.length - 1];
    if (last && last.to === next) {
      last.to = end;
      last.replaces.push(...pending);
    } else items.push({ from: next, to: end, replaces: pending });
    pending = [];
    next = end;
  };
  chunks.forEach((c, ci) => {
    if (c.k0 === c.k1) {
      items.push({ chunk: ci });
      return;
    }
    let kept = newPos[c.k0] >= next;
    for (let k = c.k0 + 1; kept && k < c.k1; k++) kept = newPos[k] === newPos[k - 1] + 1;
    if (kept) {
      emitUpTo(newPos[c.k0]);
      if (c.from !== null) items.push({ chunk: ci });
      next = newPos[c.k1 - 1] + 1;
      return;
    }
    // Replaced: the editor's blocks up to the next one that is kept take
    // its place, ahead of any definitions that follow it.
    replaced.add(ci);
    pending.push(ci);
    emitUpTo(c.k1 < keptFrom.length ? keptFrom[c.k1] : curCount);
    if (c.defs.length || c.nested.length) items.push({ defs: ci });
  });
  emitUpTo(curCount);

  const rawSlice = (from, to) => env.rawBody.slice(env.rawOffset(from), env.rawOffset(to));
  const nl = (s) => convertEol(s, env.eol);
  const firstFrom = base.orig[0].start;
  const lastTo = base.orig[base.orig.length - 1].end;
  const spanOf = (ci) => chunks[ci].from !== null;
  const nextSpan = (ci, dir) => {
    for (let p = ci + dir; p >= 0 && p < chunks.length; p += dir) if (spanOf(p)) return p;
    return -1;
  };
  // Original gap before / after chunk ci (between it and its neighbour).
  const gapBefore = (ci) => {
    const p = nextSpan(ci, -1);
    return p < 0 ? null : rawSlice(chunks[p].to, chunks[ci].from);
  };
  const gapAfter = (ci) => {
    const n = nextSpan(ci, 1);
    return n < 0 ? null : rawSlice(chunks[ci].to, chunks[n].from);
  };
  const blank = nl('\n\n');
  const hasBlankLine = (gap) => /\n[ \t]*\n/.test(gap.replace(/\r/g, ''));
  const typeOf = (j) => ser.blocks[j].sig.slice(0, ser.blocks[j].sig.indexOf('\u0000'));
  // A new block may take over the original gap of the block it replaced when
  // both are of one type (a paragraph for a paragraph): the layout around it
  // stays as it was. Otherwise a blank line keeps the blocks apart.
  const takesPlaceOf = (ci, j) => replaced.has(ci) && chunks[ci].type !== null && chunks[ci].sigType === typeOf(j);
  const gapBetween = (a, b) => {
    if (a.chunk !== undefined && b.chunk !== undefined) {
      const gap = gapBefore(b.chunk);
      if (gap === null) return blank;
      return nextSpan(a.chunk, 1) === b.chunk || hasBlankLine(gap) ? gap : blank;
    }
    let gap = null;
    let fits = false;
    if (a.chunk !== undefined && b.from !== undefined) {
      const n = nextSpan(a.chunk, 1);
      if (n >= 0 && replaced.has(n)) {
        gap = gapAfter(a.chunk);
        fits = takesPlaceOf(n, b.from);
      }
    } else if (a.from !== undefined && b.chunk !== undefined) {
      const p = nextSpan(b.chunk, -1);
      if (p >= 0 && replaced.has(p)) {
        gap = gapBefore(b.chunk);
        fits = takesPlaceOf(p, a.to - 1);
      }
    }
    if (gap !== null && (fits || hasBlankLine(gap))) return gap;
    return blank;
  };

  let out = env.prefix + rawSlice(0, firstFrom);
  let prev = null;
  for (const item of items) {
    const gap = prev !== null ? gapBetween(prev, item) : '';
    let text;
    if (item.chunk !== undefined) text = rawSlice(chunks[item.chunk].from, chunks[item.chunk].to);
    else if (item.from !== undefined) text = nl(writeBlocks(base, ser, item, gap.includes('\n') ? leadAt(gap, gap.length) : leadAt(out, out.length)));
    else {
      const c = chunks[item.defs];
      const own = c.defs.map((i) => rawSlice(base.orig[i].start, base.orig[i].end));
      text = [...own, nl(c.nested.join('\n'))].filter((t) => t !== '').join(blank);
    }
    out += gap;
    out += text;
    prev = item;
  }
  out += rawSlice(lastTo, env.body.length);
  return out;
}

// The indentation a block that starts at `end` of `text` has: the spaces
// its line holds before it (a block is read differently a column further in:
// a list item's content column moves with it).
function leadAt(text, end) {
  let i = end;
  while (i > 0 && end - i < 4 && text[i - 1] === ' ') i--;
  return end - i <= 3 && (i === 0 || text[i - 1] === '\n') ? text.slice(i, end) : '';
}

// The editor's blocks [from, to) of `item`, written in the file's own style
// where the editor can (ser.write), else as its serializer writes them; the
// first one starts after `lead` on its line.
function writeBlocks(base, ser, item, lead = '') {
  if (ser.write && base.writeContext) {
    const ctx = base.writeContext();
    const origins = item.replaces.map((ci) => ctx.origins[ci]).filter(Boolean);
    const out = ser.write(item.from, item.to, origins, ctx, lead);
    if (out != null) return out;
  }
  return ser.run(item.from, item.to);
}

// What tells two versions of the editor's Markdown apart: the identity of
// their blocks when the editor gives it (`key`), else the text.
const versionOf = (ser) => ser.key ?? ser.text;
const blockId = (b) => b.id ?? b.text;

/**
 * The blocks of `b` that are blocks of `a`, as [i, j] pairs in order: the
 * same blocks first (no block is serialized for that, and edits far apart
 * in a long document leave all the blocks between them matched), then,
 * between those, blocks with the same Markdown (an edit undone gives an
 * equal block that is not the same one).
 */
function matchBlocks(a, b) {
  const out = [];
  let pa = 0;
  let pb = 0;
  const between = (ea, eb) => {
    if (ea > pa && eb > pb) {
      const ta = a.slice(pa, ea).map((x) => x.text);
      const tb = b.slice(pb, eb).map((x) => x.text);
      for (const [i, j] of matchSequences(ta, tb)) out.push([pa + i, pb + j]);
    }
  };
  const ka = a.map(blockId);
  const kb = b.map(blockId);
  for (const [i, j] of matchUnique(ka, kb) ?? matchSequences(ka, kb)) {
    between(i, j);
    out.push([i, j]);
    pa = i + 1;
    pb = j + 1;
  }
  between(a.length, b.length);
  return out;
}

function convertEol(text, eol) {
  return eol === '\n' ? text : text.replace(/\r?\n/g, eol);
}
