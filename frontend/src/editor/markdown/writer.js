// Writing changed blocks in the author's own Markdown. A changed block is
// written from its original source wherever it can be: every part of it that
// did not change keeps its bytes (list markers, fences, heading style,
// escapes and character references, reference links, line breaks), and only
// the changed characters are new. New text takes the document's conventions
// (style.js) and only the escapes it needs: a candidate without an escape is
// kept when the editor's parser reads it back as the same document.
//
// Every block written here is checked by parsing it back; when neither the
// reused nor a fresh rendering reads back as the editor's content, that block
// is written by the editor's own serializer (the caller's fallback), and the
// other blocks keep the style written here.
import { freshMarkdown, markdownOptions } from './fresh.js';
import { marksKey, nodeTokens, normalizeLabel, sourcePieces, splice, tokenMarkKey } from './inline.js';
import { matchSequences } from './match.js';

// Attributes that do not change what the Markdown means.
// (Tight and loose lists look alike in the editor; the source keeps its
// own blank lines.)
const IGNORED = {
  list_item: ['label', 'listType', 'spread'],
  bullet_list: ['spread'],
  ordered_list: ['spread'],
  heading: ['id'],
};

function attrsKey(node) {
  const skip = IGNORED[node.type.name];
  const attrs = node.attrs;
  let s = '';
  for (const k of Object.keys(attrs).sort()) if (!skip?.includes(k)) s += `${k}=${JSON.stringify(attrs[k])};`;
  return s;
}

const keys = new WeakMap();

/** What a node means in Markdown, as a string: equal keys, same document. */
export function nodeKey(node) {
  let k = keys.get(node);
  if (k !== undefined) return k;
  if (node.isTextblock) {
    k = `${node.type.name}{${attrsKey(node)}}[${nodeTokens(node)
      .map((t) => t.key)
      .join('\u0002')}]`;
  } else {
    k = `${node.type.name}{${attrsKey(node)}}(`;
    node.forEach((c) => (k += nodeKey(c) + '\u0003'));
    k += ')';
  }
  keys.set(node, k);
  return k;
}

// The mdast types each editor node is read from.
const MD_TYPE = {
  paragraph: ['paragraph', 'html'],
  heading: ['heading'],
  blockquote: ['blockquote'],
  code_block: ['code'],
  hr: ['thematicBreak'],
  bullet_list: ['list'],
  ordered_list: ['list'],
  list_item: ['listItem'],
  table: ['table'],
  table_header_row: ['tableRow'],
  table_row: ['tableRow'],
  table_header: ['tableCell'],
  table_cell: ['tableCell'],
  footnote_definition: ['footnoteDefinition'],
};

/** Whether mdast node `md` is what editor node `pm` is read from. */
export function fits(md, pm) {
  const types = MD_TYPE[pm.type.name];
  if (!types?.includes(md.type)) return false;
  if (md.type === 'list') return !!md.ordered === (pm.type.name === 'ordered_list');
  return true;
}

const start = (n) => n.position?.start?.offset;
const end = (n) => n.position?.end?.offset;

/** Continuation lines get `prefix`; empty lines get it without its trailing spaces. */
function indent(text, prefix) {
  if (!prefix) return text;
  const bare = prefix.replace(/[ \t]+$/, '');
  return text.replace(/\n([^\n]?)/g, (_m, next) => (next === '' ? '\n' + bare : '\n' + prefix + next));
}

// Escapes and character references that a fresh rendering may have added.
const ESCAPE = /\\([!-/:-@[-`{-~])|&#x([0-9A-Fa-f]+);|&#([0-9]+);/g;

/**
 * A writer for one document. `kit`: {schema, processor (the remark
 * processor), stringifyOptions (its serializer's), parseDoc(md) -> editor doc, parseTree(md) -> mdast};
 * `style`: the document's conventions; `definitions`: its reference
 * definitions as Markdown, read with every block so references resolve.
 */
export function createWriter(kit, { style, definitions = '' }) {
  const { schema } = kit;
  const options = markdownOptions(kit.processor, kit.stringifyOptions, style);
  const suffix = definitions ? `\n\n${definitions}\n` : '';
  const defMap = new Map();
  if (definitions) {
    const visit = (n) => {
      if (n.type === 'definition') {
        const key = normalizeLabel(n.label ?? n.identifier);
        if (!defMap.has(key)) defMap.set(key, { url: n.url, title: n.title });
      }
      for (const c of n.children || []) visit(c);
    };
    visit(kit.parseTree(definitions));
  }
  const cache = new WeakMap(); // node -> Map(lead -> Map(origin -> Markdown))

  // Whether `md`, starting after `lead` on its line, reads back as exactly
  // `nodes` (one node or several).
  const reads = (md, nodes, lead = '') => {
    const list = Array.isArray(nodes) ? nodes : [nodes];
    const doc = kit.parseDoc(lead + md + suffix);
    if (doc.childCount !== list.length) return false;
    return list.every((n, i) => nodeKey(doc.child(i)) === nodeKey(n));
  };

  const fresh = (nodes) => freshMarkdown(schema, nodes, options);

  /** Joins segments, dropping every added escape the parser shows is not needed. */
  function settle(segs, node, lead = '') {
    const cands = [];
    segs.forEach((s, si) => {
      if (!s.fresh) return;
      for (const m of s.text.matchAll(ESCAPE)) {
        const plain = m[1] ?? String.fromCodePoint(m[2] !== undefined ? parseInt(m[2], 16) : parseInt(m[3], 10));
        cands.push({ si, at: m.index, len: m[0].length, plain });
      }
    });
    const build = (drop) => {
      let out = '';
      segs.forEach((s, si) => {
        if (!s.fresh) return void (out += s.text);
        let pos = 0;
        for (const c of cands) {
          if (c.si !== si || !drop.has(c)) continue;
          out += s.text.slice(pos, c.at) + c.plain;
          pos = c.at + c.len;
        }
        out += s.text.slice(pos);
      });
      return out;
    };
    const none = new Set();
    if (cands.length === 0) return reads(build(none), node, lead) ? build(none) : null;
    const all = new Set(cands);
    if (reads(build(all), node, lead)) return build(all);
    if (!reads(build(none), node, lead)) return null;
    // Drop escapes group by group, halving a group that changes the meaning.
    const dropped = new Set();
    const queue = [cands];
    while (queue.length) {
      const group = queue.shift();
      const trial = new Set([...dropped, ...group]);
      if (reads(build(trial), node, lead)) for (const c of group) dropped.add(c);
      else if (group.length > 1) {
        const half = group.length >> 1;
        queue.unshift(group.slice(0, half), group.slice(half));
      }
    }
    return build(dropped);
  }

  // ---- Reusing the source ------------------------------------------------

  /** New inline Markdown for tokens, without the marks already around them. */
  function inlineFresh(tokens, ctxKeys, prefix) {
    const inline = [];
    let run = '';
    let runMarks = null;
    const strip = (t) => t.marks.filter((m) => !ctxKeys.includes(tokenMarkKey(t, m)));
    const flush = () => {
      if (run) inline.push(schema.text(run, runMarks));
      run = '';
    };
    for (const t of tokens) {
      const marks = strip(t);
      if (t.ch !== undefined) {
        if (runMarks && marksKey(runMarks) !== marksKey(marks)) flush();
        runMarks = marks;
        run += t.ch;
      } else {
        flush();
        inline.push(t.node.mark(marks));
      }
    }
    flush();
    const para = schema.nodes.paragraph.create(null, inline);
    return { text: indent(fresh([para]), prefix), fresh: true };
  }

  function inlineReuse(nn, ref, children, cs, ce, prefix) {
    const src = sourcePieces(children, ref.text, cs, ce, defMap);
    if (!src) return null;
    const old = nodeTokens(ref.on);
    const srcToks = src.pieces.filter((p) => p.kind === 'tok');
    if (old.length !== srcToks.length || old.some((t, i) => t.key !== srcToks[i].key)) return null;
    return splice(src, ref.text, nodeTokens(nn), (tokens, ctxKeys) => inlineFresh(tokens, ctxKeys, prefix));
  }

  function render(nn, ref, prefix) {
    if (ref && nodeKey(ref.on) === nodeKey(nn)) return [{ text: ref.text.slice(start(ref.md), end(ref.md)) }];
    if (ref) {
      const out = reuse(nn, ref, prefix);
      if (out) return out;
    }
    return [{ text: indent(fresh([nn]), prefix), fresh: true }];
  }

  function reuse(nn, ref, prefix) {
    const { md, on, text } = ref;
    if (on.type !== nn.type || !fits(md, on)) return null;
    switch (nn.type.name) {
      case 'paragraph':
        if (md.type !== 'paragraph') return null;
        return inlineReuse(nn, ref, md.children, start(md), end(md), prefix);
      case 'heading':
        return heading(nn, ref, prefix);
      case 'code_block':
        return codeBlock(nn, ref, prefix);
      case 'blockquote': {
        const head = /^>[ \t]?/.exec(text.slice(start(md), end(md)))?.[0];
        if (!head) return null;
        const kids = children(md, on);
        if (!kids) return null;
        const body = renderChildren(nn, on, kids, text, prefix + head.replace('\t', ' '));
        return body && [{ text: head }, ...body];
      }
      case 'bullet_list':
      case 'ordered_list':
        return list(nn, ref, prefix);
      case 'table':
        return table(nn, ref, prefix);
      default:
        return null;
    }
  }

  // The mdast children of a container that the editor shows, aligned with
  // its editor children, or null.
  function children(md, on) {
    const kids = (md.children || []).filter((c) => c.type !== 'definition');
    if (kids.length !== on.childCount) return null;
    for (let i = 0; i < kids.length; i++) if (!fits(kids[i], on.child(i)) || start(kids[i]) == null) return null;
    return kids;
  }

  // Pairs new children with old ones: equal ones by a longest common
  // subsequence, and between those, the ones of the same type in order.
  function pairChildren(nn, on) {
    const oldKeys = [];
    on.forEach((c) => oldKeys.push(nodeKey(c)));
    const newKeys = [];
    nn.forEach((c) => newKeys.push(nodeKey(c)));
    const of = new Int32Array(newKeys.length).fill(-1);
    const pairs = matchSequences(oldKeys, newKeys);
    let pi = -1;
    let pj = -1;
    for (const [i, j] of [...pairs, [oldKeys.length, newKeys.length]]) {
      for (let a = pi + 1, b = pj + 1; a < i && b < j; a++, b++) {
        if (on.child(a).type === nn.child(b).type) of[b] = a;
      }
      if (j < newKeys.length) of[j] = i;
      pi = i;
      pj = j;
    }
    return of;
  }

  // Children of a container: segments for the first one's first line
  // onwards, with the original separators between children that were
  // neighbours, and a blank line (or `tight` separator) elsewhere.
  function renderChildren(nn, on, kids, text, prefix, tight = false) {
    const of = pairChildren(nn, on);
    const segs = [];
    for (let j = 0; j < nn.childCount; j++) {
      const o = of[j];
      const ref = o >= 0 ? { on: on.child(o), md: kids[o], text } : null;
      if (j > 0) {
        const p = of[j - 1];
        const gap = p >= 0 && o === p + 1 ? text.slice(end(kids[p]), start(kids[o])) : null;
        if (gap !== null && !/\n[ \t>]*\[[^\]]*\]:/.test(gap)) segs.push({ text: gap });
        else segs.push({ text: tight ? '\n' + prefix : '\n' + prefix.replace(/[ \t]+$/, '') + '\n' + prefix });
      }
      const out = render(nn.child(j), ref, prefix);
      if (!out) return null;
      segs.push(...out);
    }
    return segs;
  }

  function heading(nn, ref, prefix) {
    const { md, text } = ref;
    const kids = md.children || [];
    if (!kids.length) return null;
    const cs = start(kids[0]);
    const ce = end(kids[kids.length - 1]);
    if (cs == null || ce == null) return null;
    let head = text.slice(start(md), cs);
    let tail = text.slice(ce, end(md));
    const level = nn.attrs.level;
    const atx = /^#/.test(head);
    if (level !== ref.on.attrs.level) {
      if (atx) head = head.replace(/^#+/, '#'.repeat(level));
      else if (level <= 2) tail = tail.replace(/[=-]+/, (u) => (level === 1 ? '=' : '-').repeat(u.length));
      else return null;
    }
    const body = inlineReuse(nn, ref, kids, cs, ce, prefix);
    return body && [{ text: head }, ...body, { text: tail }];
  }

  function codeBlock(nn, ref, prefix) {
    const { md, text } = ref;
    const raw = text.slice(start(md), end(md));
    const content = nn.textContent;
    const lines = content === '' ? [] : content.split('\n');
    const fence = /^(`{3,}|~{3,})([^\n]*)/.exec(raw);
    if (fence) {
      const nl = raw.indexOf('\n');
      let open = nl < 0 ? raw : raw.slice(0, nl);
      if (nn.attrs.language !== ref.on.attrs.language) {
        if (fence[1][0] === '`' && nn.attrs.language.includes('`')) return null;
        open = fence[1] + nn.attrs.language;
      }
      const lastNl = raw.lastIndexOf('\n');
      const lastLine = lastNl < 0 ? '' : raw.slice(lastNl + 1);
      const closing = new RegExp(`^[ \\t>]*${fence[1][0] === '`' ? '`' : '~'}{${fence[1].length},}[ \\t]*$`);
      const close = lastNl >= 0 && closing.test(lastLine) ? lastLine : null;
      const inner = new RegExp(`^ {0,3}${fence[1][0] === '`' ? '`' : '~'}{${fence[1].length},}[ \\t]*$`);
      if (lines.some((l) => inner.test(l))) return null;
      const bare = prefix.replace(/[ \t]+$/, '');
      let out = open;
      for (const l of lines) out += '\n' + (l === '' ? bare : prefix) + l;
      out += '\n' + (close ?? prefix + fence[1]);
      return [{ text: out }];
    }
    // Indented code: four spaces a line; blank lines at its ends cannot be written.
    if (lines.length === 0 || lines[0].trim() === '' || lines[lines.length - 1].trim() === '') return null;
    const bare = prefix.replace(/[ \t]+$/, '');
    return [{ text: lines.map((l, i) => (i === 0 ? '' : l === '' ? bare : prefix) + (l === '' ? '' : '    ' + l)).join('\n') }];
  }

  const MARKER = /^(?:([-*+])|(\d{1,9})([.)]))([ \t]*)/;

  function list(nn, ref, prefix) {
    const { md, on, text } = ref;
    const items = md.children || [];
    if (items.length !== on.childCount) return null;
    const heads = [];
    for (let i = 0; i < items.length; i++) {
      const it = items[i];
      const first = it.children?.[0];
      const s = start(it);
      if (s == null) return null;
      const h = text.slice(s, first ? start(first) : end(it));
      const m = MARKER.exec(h);
      if (!m || h.includes('\n')) return null;
      heads.push({ raw: h, m, number: m[2] === undefined ? null : Number(m[2]) });
    }
    const nums = heads.map((h) => h.number);
    const sequential = nn.type.name === 'ordered_list' && nums.every((n, i) => i === 0 || n === nums[i - 1] + 1);
    const same = nn.type.name === 'ordered_list' && !sequential && nums.every((n) => n === nums[0]);
    let loose = false;
    for (let i = 1; i < items.length; i++) if (/\n[ \t>]*\n/.test(text.slice(end(items[i - 1]), start(items[i])))) loose = true;

    const of = pairChildren(nn, on);
    const segs = [];
    let prevHead = null;
    for (let j = 0; j < nn.childCount; j++) {
      const ni = nn.child(j);
      const o = of[j];
      const base = heads[o >= 0 ? o : Math.min(j, heads.length - 1)];
      // The marker: the item's own, its number kept in sequence.
      let marker = base.m[0].replace(/[ \t]+$/, '');
      let number = base.number;
      if (number !== null) {
        if (sequential) number = nn.attrs.order + j;
        else if (same) number = nums[0];
        else if (o < 0) number = (prevHead?.number ?? nn.attrs.order - 1) + 1;
        marker = `${number}${base.m[3]}`;
      }
      if (j > 0) {
        const p = of[j - 1];
        const gap = p >= 0 && o === p + 1 ? text.slice(end(items[p]), start(items[o])) : null;
        if (gap !== null && !/\n[ \t>]*\[[^\]]*\]:/.test(gap)) segs.push({ text: gap });
        else segs.push({ text: loose ? '\n' + prefix.replace(/[ \t]+$/, '') + '\n' + prefix : '\n' + prefix });
      }
      const item = o >= 0 ? listItem(ni, { on: on.child(o), md: items[o], text }, prefix, heads[o], marker) : null;
      if (item) segs.push(...item);
      else {
        const spaces = base.m[4] && base.m[4].length <= 4 && !base.m[4].includes('\t') ? base.m[4] : ' ';
        const width = marker.length + spaces.length;
        let body = ni.childCount ? fresh(ni.children) : '';
        if (ni.attrs.checked != null && body.startsWith('\\[')) body = body.slice(1);
        const box = ni.attrs.checked == null ? '' : ni.attrs.checked ? '[x] ' : '[ ] ';
        segs.push({ text: marker + (body || box ? spaces : '') + box + indent(body, prefix + ' '.repeat(width)), fresh: true });
      }
      prevHead = { number };
    }
    return segs;
  }

  function listItem(ni, ref, prefix, head, marker) {
    const { md, on, text } = ref;
    let h = head.raw;
    if (marker !== head.m[0].replace(/[ \t]+$/, '')) {
      const spaces = head.m[4];
      // A wider marker moves the content column: write the item afresh.
      if (marker.length !== head.m[0].length - spaces.length) return null;
      h = marker + h.slice(marker.length);
    }
    const was = on.attrs.checked;
    const now = ni.attrs.checked;
    if (was !== now) {
      if (was != null && now != null) h = h.replace(/\[[ xX]\]/, now ? '[x]' : '[ ]');
      else if (was == null) h = h + '[ ] '.replace(' ', now ? 'x' : ' ');
      else h = h.replace(/\[[ xX]\][ \t]?/, '');
    }
    const kids = children(md, on);
    if (!kids) return null;
    if (kids.length === 0) return ni.childCount === 0 ? [{ text: h }] : null;
    const contentCol = head.m[0].length;
    // Blocks after the first sit where this item's later blocks sat.
    const later = kids.find((k, i) => i > 0 && /\n/.test(text.slice(start(md), start(k))));
    let col = contentCol;
    if (later) {
      const ls = text.lastIndexOf('\n', start(later) - 1) + 1;
      const is = text.lastIndexOf('\n', start(md) - 1) + 1;
      col = start(later) - ls - (start(md) - is);
    } else if (style.nestIndent != null && style.nestIndent >= contentCol && style.nestIndent < contentCol + 4) col = style.nestIndent;
    const inner = prefix + ' '.repeat(Math.max(0, col));
    // The first block starts on the marker's line.
    const body = renderChildren(ni, on, kids, text, inner, !on.attrs.spread && !md.spread);
    return body && [{ text: h }, ...body];
  }

  function table(nn, ref, prefix) {
    const { md, on, text } = ref;
    const rows = md.children || [];
    if (rows.length !== on.childCount || rows.length < 2) return null;
    const cols = on.child(0).childCount;
    let same = true;
    nn.forEach((r) => (same &&= r.childCount === cols));
    on.forEach((r) => (same &&= r.childCount === cols));
    rows.forEach((r) => (same &&= (r.children || []).length === cols));
    if (!same) return null;
    for (let c = 0; c < cols; c++) if (nn.child(0).child(c).attrs.alignment !== on.child(0).child(c).attrs.alignment) return null;
    const of = pairChildren(nn, on);
    if (of[0] !== 0) return null;
    const segs = [];
    for (let j = 0; j < nn.childCount; j++) {
      const o = of[j];
      if (j === 1) segs.push({ text: text.slice(end(rows[0]), start(rows[1])) });
      else if (j > 1) segs.push({ text: '\n' + prefix });
      const row = o >= 0 ? tableRow(nn.child(j), { on: on.child(o), md: rows[o], text }) : null;
      if (row) segs.push(...row);
      else segs.push(freshRow(nn.child(j), rows[Math.max(0, o)], text));
    }
    return segs;
  }

  function tableRow(nr, ref) {
    const { md, on, text } = ref;
    if (nodeKey(nr) === nodeKey(on)) return [{ text: text.slice(start(md), end(md)) }];
    const segs = [];
    let pos = start(md);
    for (let c = 0; c < nr.childCount; c++) {
      const cell = md.children[c];
      const nc = nr.child(c);
      const oc = on.child(c);
      if (nodeKey(nc) === nodeKey(oc)) continue;
      const kids = cell.children || [];
      if (!kids.length || nc.childCount !== 1 || oc.childCount !== 1) return null;
      const cs = start(kids[0]);
      const ce = end(kids[kids.length - 1]);
      const body = inlineReuse(nc.firstChild, { on: oc.firstChild, text }, kids, cs, ce, '');
      if (!body || body.some((s) => /\n/.test(s.text))) return null;
      segs.push({ text: text.slice(pos, cs) }, ...body.map((s) => (s.fresh ? { ...s, text: s.text.replace(/(?<!\\)\|/g, '\\|') } : s)));
      pos = ce;
    }
    segs.push({ text: text.slice(pos, end(md)) });
    return segs;
  }

  function freshRow(nr, like, text) {
    const raw = like ? text.slice(start(like), end(like)) : '| |';
    const lead = raw.startsWith('|');
    const trail = /\|\s*$/.test(raw);
    const cells = [];
    nr.forEach((cell) => {
      const t = cell.childCount ? fresh([cell.firstChild]).replace(/\n/g, ' ').replace(/(?<!\\)\|/g, '\\|') : '';
      cells.push(t);
    });
    return { text: (lead ? '| ' : '') + cells.join(' | ') + (trail ? ' |' : ''), fresh: true };
  }

  // ---- Top level -----------------------------------------------------------

  // The original block read where it stood: after the spaces its line had
  // before it, so that its lists' content columns are the file's.
  function originRef(origin) {
    if (origin.ref !== undefined) return origin.ref;
    origin.ref = null;
    const text = (origin.lead ?? '') + origin.text;
    const tree = kit.parseTree(text + suffix);
    const kids = tree.children.filter((c) => c.type !== 'definition');
    if (kids.length === 1 && fits(kids[0], origin.node) && start(kids[0]) === text.length - origin.text.length) {
      origin.ref = { on: origin.node, md: kids[0], text };
    }
    return origin.ref;
  }

  // `node` written after `lead` on its first line; continuation lines are
  // indented as far, so that the block keeps its columns.
  function one(node, origin, lead) {
    let byLead = cache.get(node);
    if (!byLead) cache.set(node, (byLead = new Map()));
    let byOrigin = byLead.get(lead);
    if (!byOrigin) byLead.set(lead, (byOrigin = new Map()));
    const key = origin ?? null;
    if (byOrigin.has(key)) return byOrigin.get(key);
    let out = null;
    try {
      const ref = origin ? originRef(origin) : null;
      if (ref) {
        const segs = render(node, ref, lead);
        out = segs && settle(segs, node, lead);
      }
      if (out === null) out = settle([{ text: indent(fresh([node]), lead), fresh: true }], node, lead);
      if (out === null) out = settle([{ text: indent(freshMarkdown(schema, [node], options, true), lead), fresh: true }], node, lead);
    } catch {
      // A block the writer cannot handle is written by the editor's serializer.
      out = null;
    }
    byOrigin.set(key, out);
    return out;
  }

  return {
    /**
     * Markdown for top-level `nodes` that take the place of the original
     * blocks `origins` ([{text, node}]: source and the node it loaded as),
     * or null when it cannot be written so that it reads back the same.
     * A node no rendering reads back as (a bare URL typed as text reads back
     * as a link whatever is escaped) is written as `fallback(j)` gives it, the
     * editor's own serializer, without taking the others' style away.
     * The first node starts after `lead` (spaces) on its line.
     */
    write(nodes, origins = [], fallback = null, lead = '') {
      const parts = [];
      let oi = 0;
      for (let j = 0; j < nodes.length; j++) {
        const node = nodes[j];
        let origin = null;
        for (let k = oi; k < origins.length; k++) {
          if (origins[k].node.type === node.type) {
            origin = origins[k];
            oi = k + 1;
            break;
          }
        }
        const md = one(node, origin, j === 0 ? lead : '') ?? fallback?.(j) ?? null;
        if (md === null) return null;
        parts.push(md);
      }
      // Two lists of one kind next to each other would read as one list.
      for (let j = 1; j < nodes.length; j++) {
        if (nodes[j].type === nodes[j - 1].type && /_list$/.test(nodes[j].type.name)) {
          return settle([{ text: indent(fresh(nodes), lead), fresh: true }], nodes, lead);
        }
      }
      return parts.join('\n\n');
    },
  };
}
