// Pairing the editor's nodes with the syntax tree they were read from: the
// children of a container in the editor are its children in the file, except
// empty paragraphs, which Markdown cannot hold (a new line the person opened
// and typed nothing in yet, the paragraph a list item or a table cell must
// have). Those have no source and are "virtual".
import { inlineMap } from './inline-map.js';
import { fits } from '../markdown/writer.js';

const startOf = (n) => n.position?.start?.offset;
const endOf = (n) => n.position?.end?.offset;

/** Whether an editor node holds nothing Markdown can write: an empty paragraph. */
export const isVirtual = (node) => node.type.name === 'paragraph' && node.childCount === 0;

// A node with no text in it (a table's row that the editor adds to a table
// with a header only, its cells holding empty paragraphs).
const isEmpty = (node) => node.isTextblock ? node.childCount === 0 : node.childCount > 0 && node.content.size > 0 && !node.textContent && allEmpty(node);
function allEmpty(node) {
  let ok = true;
  node.descendants((n) => {
    if (n.isInline) ok = false;
    return ok;
  });
  return ok;
}

/**
 * The mdast child of each editor child of `pm` (null for a virtual one), or
 * null when they do not pair.
 */
export function pairChildren(pm, md) {
  if (pm.type.name === 'table_header' || pm.type.name === 'table_cell') {
    // A cell's content is one paragraph: the cell's own inline content.
    return pm.childCount === 1 && pm.firstChild.type.name === 'paragraph' ? [md] : null;
  }
  const kids = (md.children || []).filter((c) => c.type !== 'definition');
  const out = [];
  let j = 0;
  let extra = pm.childCount - kids.length;
  for (let i = 0; i < pm.childCount; i++) {
    const child = pm.child(i);
    const k = kids[j];
    if (k && fits(k, child) && !(extra > 0 && isVirtual(child) && (k.children?.length ?? 0) > 0)) {
      out.push(k);
      j++;
    } else if ((isVirtual(child) || isEmpty(child)) && extra > 0) {
      out.push(null);
      extra--;
    } else if (pm.type.name.startsWith('table_') && !k) {
      out.push(null); // a cell the table's shape adds to a short row
    } else return null;
  }
  return j === kids.length || pm.type.name.startsWith('table_') ? out : null;
}

/**
 * The chain from top-level node `top` (with mdast `md`) down to the node at
 * `path` (child indices): [{node, md}], md null where the node is virtual;
 * null when the pairing fails on the way.
 */
export function chainAt(top, md, path) {
  const chain = [{ node: top, md }];
  let node = top;
  let m = md;
  for (const i of path) {
    // Below a node the file does not have (a short table row's cell), none.
    if (!m) {
      node = node.child(i);
      chain.push({ node, md: null });
      continue;
    }
    const pairs = pairChildren(node, m);
    if (!pairs) return null;
    node = node.child(i);
    m = pairs[i];
    chain.push({ node, md: m });
  }
  return chain;
}

/**
 * Where resolved position `$pos` (in a textblock, below a top-level node
 * read from the file) is in the source state `src`: {chain (see chainAt),
 * md (the textblock's block), shift (from the block's offsets to the
 * text's)}, or null.
 */
export function sourceAt($pos, src) {
  const k = $pos.index(0);
  const e = src.entries[k];
  if (!e?.md || $pos.depth < 1) return null;
  const path = [];
  for (let d = 1; d < $pos.depth; d++) path.push($pos.index(d));
  const chain = chainAt($pos.node(1), e.md, path);
  const md = chain?.[chain.length - 1].md;
  return md ? { chain, md, shift: e.from - startOf(e.md) } : null;
}

/** The inline content of a textblock's mdast node: [children, start, end] in source offsets (before `shift`). */
function inlineRange(md, text, shift) {
  const kids = md.type === 'html' ? [md] : md.children || [];
  if (kids.length) return [kids, startOf(kids[0]) + shift, endOf(kids[kids.length - 1]) + shift];
  // Nothing in it: the place after its marker (a heading's "#", a cell's "|").
  const s = startOf(md) + shift;
  const e = endOf(md) + shift;
  if (md.type === 'heading') {
    const m = /^ {0,3}#{1,6}[ \t]*/.exec(text.slice(s, e));
    const at = m ? s + m[0].length : e;
    return [[], at, at];
  }
  if (md.type === 'tableCell') {
    const src = text.slice(s, e);
    const lead = src.startsWith('|') ? 1 : 0;
    const at = s + lead + (src.length > lead + 1 && src[lead] === ' ' ? 1 : 0);
    return [[], at, at];
  }
  return [[], s, s];
}

/**
 * The inline map (inline-map.js) of the textblock `block` read from `md`,
 * or null. A code block is mapped line by line (codeMap).
 */
export function textblockMap(block, md, text, shift) {
  if (!md) return null;
  if (block.type.name === 'code_block') return md.type === 'code' ? codeMap(block, md, text, shift) : null;
  const [kids, start, end] = inlineRange(md, text, shift);
  return inlineMap(block, kids, text, shift, start, end);
}

// A code block's text against its source lines: each line of its value is
// the end of a source line (after the container prefix and indentation).
function codeMap(block, md, text, shift) {
  const s = startOf(md) + shift;
  const e = endOf(md) + shift;
  const src = text.slice(s, e);
  const value = md.value ?? '';
  if (block.textContent !== value) return null;
  const lines = value === '' ? [] : value.split('\n');
  const fenced = /^(`{3,}|~{3,})/.exec(src);
  let pos = s;
  if (fenced) {
    const nl = text.indexOf('\n', s);
    if (nl < 0 || nl >= e) return emptyCode(s, e, text, true);
    pos = nl + 1;
  } else {
    pos = text.lastIndexOf('\n', s - 1) + 1;
  }
  const starts = [];
  const prefixes = [];
  for (let i = 0; i < lines.length; i++) {
    const nl = text.indexOf('\n', pos);
    const lineEnd = nl < 0 ? text.length : nl;
    const line = text.slice(pos, lineEnd);
    if (!line.endsWith(lines[i])) return null;
    starts.push(lineEnd - lines[i].length);
    prefixes.push(line.slice(0, line.length - lines[i].length));
    pos = lineEnd + 1;
  }
  if (lines.length === 0) return emptyCode(s, e, text, !!fenced);
  const prefix = prefixes.find((p) => p !== '' || !fenced) ?? '';
  return new CodeMap(lines, starts, prefix.replace(/[^ \t>]/g, ' '), text);
}

function emptyCode(s, e, text, fenced) {
  if (!fenced) return null;
  // Typed text goes on a line of its own before the closing fence, or
  // after the opening one where there is none yet.
  const nl = text.indexOf('\n', s);
  const firstEnd = nl < 0 || nl >= e ? e : nl;
  const open = /^(`{3,}|~{3,})/.exec(text.slice(s, firstEnd));
  const close = text.lastIndexOf('\n', e - 1);
  const last = close >= firstEnd ? text.slice(close + 1, e) : null;
  const closing = open && last !== null && new RegExp(`^[ \\t>]*[${open[1][0]}]{${open[1].length},}[ \\t]*$`).test(last);
  if (!closing) {
    const ls = text.lastIndexOf('\n', s - 1) + 1;
    const prefix = text.slice(ls, s).replace(/[^\s>]/g, ' ');
    return new CodeMap([], [], prefix, text, { at: firstEnd, before: '\n' + prefix });
  }
  const lead = /^[ \t>]*/.exec(last)[0];
  return new CodeMap([], [], lead, text, { at: close + 1 + lead.length, after: '\n' + lead });
}

class CodeMap {
  constructor(lines, starts, prefix, text, empty = null) {
    this.lines = lines;
    this.starts = starts;
    this.prefix = prefix;
    this.text = text;
    this.empty = empty;
    this.code = true;
  }

  offsetOf(k) {
    if (this.empty) return this.empty.at;
    let line = 0;
    while (line + 1 < this.lines.length && k > this.lines[line].length) {
      k -= this.lines[line].length + 1;
      line++;
    }
    return this.starts[line] + Math.min(k, this.lines[line].length);
  }

  edits(from, to, insert) {
    const edits = [];
    const text = insert.replace(/\n/g, '\n' + this.prefix);
    if (this.empty) {
      if (from !== 0 || to !== 0) return null;
      const t = (this.empty.before ?? '') + text + (this.empty.after ?? '');
      return { edits: [{ from: this.empty.at, to: this.empty.at, text: t }], caret: { at: this.empty.at + (this.empty.before ?? '').length, length: text.length } };
    }
    // The line endings between `from` and `to` go with the next line's prefix.
    const a = this.offsetOf(from);
    const b = this.offsetOf(to);
    edits.push({ from: a, to: b, text });
    return { edits, caret: { at: a, length: text.length } };
  }

  positionAt(at) {
    if (this.empty) return { offset: 0, names: [] };
    let k = 0;
    for (let i = 0; i < this.lines.length; i++) {
      const s = this.starts[i];
      if (at < s) return { offset: k, names: [] };
      if (at <= s + this.lines[i].length) return { offset: k + (at - s), names: [] };
      k += this.lines[i].length + 1;
    }
    return { offset: Math.max(0, k - 1), names: [] };
  }
}
