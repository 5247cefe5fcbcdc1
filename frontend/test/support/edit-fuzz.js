// A randomized editing test of the editor's promise: editing a note changes
// only the characters the person changed.
//
// A case is a Markdown text (a window of a real file, cut at block
// boundaries) and a sequence of operations a person does through the
// editor: typing (Markdown punctuation too), Backspace and Delete anywhere
// (block edges included), Enter and Shift+Enter, typing over a selection,
// pasting plain text and formatted text, undo and redo, the toolbar's
// commands and table tools, Tab, a link, and the file changed by another
// program (setText). Operations are generated from a seed against the
// document as it is when they run, and recorded with their places resolved
// (the textblock's index and the offset in it), so a case replays exactly,
// and still runs when a shrink takes operations or text out.
//
// After every operation (check names in brackets):
// - [exception] nothing throws;
// - [view] the view shows what the file means: a fresh read of the file's
//   text gives the view's nodes, and each block's span in the source state
//   is where a fresh read finds it;
// - [typed] a character typed into text is that character more in the file
//   and nothing else (a `|` in a table cell is written `\|`), and, by
//   cmark-gfm (an independent parser), it is where it was typed: between
//   the characters it was typed between;
// - [deleted] a character deleted takes only bytes of its own (and the
//   delimiters of a mark left empty), and cmark-gfm shows its neighbours
//   side by side where it was;
// - [kept] any other operation leaves every top-level block before and
//   after the blocks it acted on byte for byte as it was (where those
//   went, the blank lines after them may go too), and the front matter and
//   line endings as they were;
// - [undo] an undo or redo gives a text the file had before, exactly;
// - [settext] a text put in by another program is the file's text exactly.
// At the end of the case: [undo-all] undo all the way gives the original
// bytes and redo all the way the last ones.
import { execFileSync } from 'node:child_process';
import { TextSelection } from '@milkdown/kit/prose/state';
import { remarkCtx, schemaCtx } from '@milkdown/kit/core';
import { createMarkdownEditor } from '../../src/editor/markdown-editor.js';
import { createDocParser } from '../../src/editor/markdown/doc-parser.js';
import { cutPoints } from '../../src/editor/markdown/split.js';
import { vkey } from '../../src/editor/source/keys.js';
import { isVirtual } from '../../src/editor/source/align.js';
import { commonmarkExamples, corpus } from './passes.js';

// ---- Random numbers --------------------------------------------------------

/** A seeded generator (mulberry32): the same seed, the same numbers. */
export function random(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const r = {
    next,
    int: (n) => Math.floor(next() * n),
    chance: (p) => next() < p,
    pick: (xs) => xs[Math.floor(next() * xs.length)],
    // [[weight, value], ...]
    weighted(table) {
      const total = table.reduce((s, [w]) => s + w, 0);
      let x = next() * total;
      for (const [w, v] of table) if ((x -= w) < 0) return v;
      return table[table.length - 1][1];
    },
  };
  return r;
}

// ---- What a person types ---------------------------------------------------

const LETTERS = 'abcdefghijklmnopqrstuvwxyz';
const PUNCTUATION = '*_`[]()#>|!<&\\~^$-+.:=/"\' ';
const SNIPPETS = [
  '**', '*', '_', '__', '`', '``', '[', ']', '](', ')', '[x](u)', '![a](i.png)', '# ', '## ', '- ', '* ', '+ ', '1. ', '2) ',
  '> ', '| a | b |', '|', '~~', '~', '<b>', '</b>', '<kbd>', '&amp;', '&#10;', '&copy', '\\', '\\*', '$x$', '$$', '[[Note]]',
  '[[', ']]', '[^1]', '[^1]: ', '```', '~~~', '---', '***', '- [ ] ', '[x] ', '<https://a.org>', 'www.x.org', 'https://e.org/p',
  'a@b.co', '#tag', '    ', '  ', '\t', '=', '===', '<!-- c -->', '\\\n',
];
const PASTES = [
  'plain words',
  'two\nlines',
  'one\n\ntwo paragraphs',
  '- a\n- b',
  '1. one\n2. two',
  '**bold** and *it*',
  '[l](https://l.org) and ![i](p.png)',
  '| a | b |\n|---|---|\n| 1 | 2 |',
  '> quoted\n> more',
  '```\ncode\n```',
  '# Heading',
  '[ref]: https://r.org',
  '[^n]: a note',
  'a | pipe',
  '<div>html</div>',
  '---\ntitle: x\n---',
  '\ttab\tbed',
  '',
];
const HTML_PASTES = [
  '<p><strong>bold</strong> text</p>',
  '<p>one</p><p>two</p>',
  '<ul><li>a</li><li>b</li></ul>',
  '<h2>Title</h2>',
  '<blockquote><p>q</p></blockquote>',
  '<p><a href="https://x.org">x</a> <em>e</em> <code>c</code></p>',
  '<table><tr><th>a</th><th>b</th></tr><tr><td>1</td><td>2</td></tr></table>',
  '<pre><code>x = 1\n</code></pre>',
  '<p>a<br>b</p>',
];
const TOOLS = [
  'bold', 'italic', 'strike', 'code', 'h1', 'h2', 'h3', 'paragraph', 'bulletList', 'orderedList', 'quote', 'codeBlock', 'rule',
  'table', 'rowAfter', 'colAfter', 'deleteRow', 'deleteCol', 'alignLeft', 'alignCenter', 'alignRight', 'task',
];

function typedText(r) {
  return r.weighted([
    [4, () => Array.from({ length: 1 + r.int(6) }, () => r.pick(LETTERS)).join('')],
    [2, () => ' ' + Array.from({ length: 1 + r.int(5) }, () => r.pick(LETTERS)).join('')],
    [3, () => r.pick(PUNCTUATION)],
    [3, () => r.pick(SNIPPETS)],
    [2, () => Array.from({ length: 1 + r.int(6) }, () => (r.chance(0.5) ? r.pick(LETTERS) : r.pick(PUNCTUATION))).join('')],
  ])();
}

// ---- Places in the document ------------------------------------------------

/** The textblocks of `doc` in order: [{node, pos}]. */
export function textblocks(doc) {
  const out = [];
  doc.descendants((node, pos) => {
    if (node.isTextblock) {
      out.push({ node, pos });
      return false;
    }
    return true;
  });
  return out;
}

/** The document position of place `at` ({b: textblock index, o: offset}), clamped to the document. */
function resolvePlace(doc, at) {
  const tbs = textblocks(doc);
  if (!tbs.length) return null;
  const t = tbs[at.b % tbs.length];
  return t.pos + 1 + Math.min(at.o, t.node.content.size);
}

function randomPlace(r, doc, { edges = 0.3 } = {}) {
  const tbs = textblocks(doc);
  if (!tbs.length) return { b: 0, o: 0 };
  const b = r.int(tbs.length);
  const size = tbs[b].node.content.size;
  const o = r.chance(edges) ? (r.chance(0.5) ? 0 : size) : r.int(size + 1);
  return { b, o };
}

// ---- Operations ------------------------------------------------------------

// The operations of the daily profile: what a person does while writing
// (typing, Backspace and Delete, Enter, a selection deleted or typed over,
// across blocks too). The full profile adds pasting, undo and redo, the
// toolbar, keys, links and changes by another program.
const DAILY = new Set(['type', 'backspace', 'delete', 'enter', 'shiftEnter', 'selectType']);

/** One operation made from `r` for the document of `ed` as it is now (`profile`: "daily" or "full"). */
function generate(r, ed, profile = 'full') {
  const { doc } = ed.view.state;
  const at = () => randomPlace(r, doc);
  const near = (p) => {
    const tbs = textblocks(doc);
    if (r.chance(0.6) || tbs.length < 2) {
      const size = tbs[p.b % tbs.length]?.node.content.size ?? 0;
      return { b: p.b, o: r.int(size + 1) };
    }
    const b = Math.max(0, Math.min(tbs.length - 1, p.b + 1 + r.int(3) - (r.chance(0.3) ? 2 : 0)));
    return { b, o: r.int(tbs[b].node.content.size + 1) };
  };
  const dt = r.weighted([[6, 30 + r.int(200)], [3, 600 + r.int(2000)]]);
  const table = [
    [30, 'type', () => ({ k: 'type', at: at(), text: typedText(r) })],
    [10, 'backspace', () => ({ k: 'backspace', at: at(), n: 1 + r.int(3) })],
    [6, 'delete', () => ({ k: 'delete', at: at(), n: 1 + r.int(3) })],
    [8, 'enter', () => ({ k: 'enter', at: at() })],
    [3, 'shiftEnter', () => ({ k: 'shiftEnter', at: at() })],
    [6, 'selectType', () => {
      const a = at();
      return { k: 'selectType', at: a, to: near(a), text: r.chance(0.3) ? '' : typedText(r) };
    }],
    [4, 'paste', () => {
      const a = at();
      return { k: 'paste', at: a, to: r.chance(0.3) ? near(a) : undefined, text: r.chance(0.3) ? { slice: r.next(), length: 1 + r.int(80) } : r.pick(PASTES) };
    }],
    [2, 'pasteHtml', () => ({ k: 'pasteHtml', at: at(), html: r.pick(HTML_PASTES) })],
    [5, 'undo', () => ({ k: 'undo', n: 1 + r.int(3) })],
    [2, 'redo', () => ({ k: 'redo', n: 1 + r.int(2) })],
    [7, 'tool', () => {
      const a = at();
      return { k: 'tool', at: a, to: r.chance(0.4) ? near(a) : undefined, name: r.pick(TOOLS) };
    }],
    [3, 'key', () => ({ k: 'key', at: at(), key: r.pick(['Tab', 'Shift-Tab', 'Mod-Enter']) })],
    [1, 'link', () => {
      const a = at();
      return { k: 'link', at: a, to: near(a), href: r.pick(['https://l.org', '', 'p.md', 'https://x.org/a_(b)']) };
    }],
    [2, 'setText', () => ({ k: 'setText', line: r.next(), change: r.pick(['insert', 'append', 'delete', 'newline']), word: r.pick(['other', '**o**', '- o', '> o']), history: r.chance(0.5) })],
  ];
  const op = r.weighted(table.filter(([, k]) => profile !== 'daily' || DAILY.has(k)).map(([w, , make]) => [w, make]))();
  return { ...op, dt };
}

const isMac = () => typeof navigator !== 'undefined' && /Mac|iP(hone|[oa]d)/.test(navigator.platform);

/** Presses key `key` ("Enter", "Shift-Tab", "Mod-z") on `view` as the keyboard does: true when the editor took it. */
export function press(view, key) {
  const parts = key.split('-');
  const name = parts.pop() || '-';
  const mods = { shiftKey: parts.includes('Shift'), altKey: parts.includes('Alt') };
  if (parts.includes('Mod')) mods[isMac() ? 'metaKey' : 'ctrlKey'] = true;
  const e = new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true, ...mods });
  view.dom.dispatchEvent(e);
  return e.defaultPrevented;
}

/** Types character `ch` at the selection as a keystroke does: its key, then the text input. */
export function typeChar(view, ch) {
  if (ch === '\n') return void press(view, 'Enter');
  if (press(view, ch)) return;
  const { from, to } = view.state.selection;
  const deflt = () => view.state.tr.insertText(ch, from, to);
  if (!view.someProp('handleTextInput', (f) => f(view, from, to, ch, deflt))) view.dispatch(deflt());
}

/**
 * Backspace (`dir` -1) or Delete (1) as the browser does where the editor
 * leaves the key to it: the selection, or one character beside the caret.
 */
export function deleteKey(view, dir) {
  if (press(view, dir < 0 ? 'Backspace' : 'Delete')) return 'editor';
  const { selection } = view.state;
  if (!selection.empty) {
    view.dispatch(view.state.tr.deleteSelection());
    return 'selection';
  }
  const $h = selection.$head;
  if (!$h.parent.isTextblock) return 'none';
  if (dir < 0 ? $h.parentOffset === 0 : $h.parentOffset === $h.parent.content.size) return 'none';
  let from = dir < 0 ? $h.pos - 1 : $h.pos;
  let to = from + 1;
  // A character outside the basic plane is one.
  const text = $h.parent.textBetween(0, $h.parent.content.size, '\0', '\0');
  const i = $h.parentOffset;
  if (dir < 0 && i >= 2 && /[\udc00-\udfff]/.test(text[i - 1]) && /[\ud800-\udbff]/.test(text[i - 2])) from--;
  if (dir > 0 && /[\ud800-\udbff]/.test(text[i] ?? '') && /[\udc00-\udfff]/.test(text[i + 1] ?? '')) to++;
  view.dispatch(view.state.tr.delete(from, to));
  return 'character';
}

function select(view, at, to) {
  const { doc } = view.state;
  const a = resolvePlace(doc, at);
  if (a === null) return false;
  const b = to ? resolvePlace(doc, to) : a;
  view.dispatch(view.state.tr.setSelection(TextSelection.create(doc, Math.min(a, b), Math.max(a, b))));
  return true;
}

/** Pastes `text` (and `html`) as the clipboard gives it to the page. */
export function paste(view, text, html = '') {
  const e = new Event('paste', { bubbles: true, cancelable: true });
  const types = html ? ['text/html', 'text/plain'] : ['text/plain'];
  Object.defineProperty(e, 'clipboardData', { value: { types, files: [], items: [], getData: (t) => (t === 'text/plain' ? text : t === 'text/html' ? html : '') } });
  view.dom.dispatchEvent(e);
}

// The text another program writes: the file with one line changed.
function otherProgram(text, op) {
  const lines = text.split('\n');
  const i = Math.min(lines.length - 1, Math.floor(op.line * lines.length));
  if (op.change === 'insert') lines[i] = op.word + ' ' + lines[i];
  else if (op.change === 'append') lines[i] = lines[i] + ' ' + op.word;
  else if (op.change === 'delete') lines.splice(i, 1);
  else lines.splice(i, 0, '', op.word, '');
  return lines.join('\n');
}

// ---- Checks ----------------------------------------------------------------

class Failure extends Error {
  constructor(check, message) {
    super(`[${check}] ${message}`);
    this.check = check;
  }
}

const fail = (check, message) => {
  throw new Failure(check, message);
};

/** A reader of the editor's own Markdown, for fresh reads of its text. */
function freshReader(ed) {
  const ctx = ed.editor.ctx;
  return createDocParser({ schema: ctx.get(schemaCtx), remark: ctx.get(remarkCtx) });
}

const show = (s, n = 300) => JSON.stringify(s.length > n ? s.slice(0, n) + '…' : s);

/** [view]: the view against a fresh read of the file's text. */
export function checkView(ed, reader) {
  const src = ed.source();
  const { doc } = ed.view.state;
  if (src.entries.length !== doc.childCount) fail('view', `${src.entries.length} entries for ${doc.childCount} nodes`);
  const read = reader.document(src.text);
  // (A text with no blocks is shown as an empty paragraph, which is no block.)
  const fresh = { ...read, nodes: read.mds.length ? read.nodes : [] };
  const shown = [];
  doc.forEach((node, _o, k) => {
    if (!isVirtual(node) || src.entries[k].md) shown.push(k);
  });
  const d = src.deferred;
  // A block shown as typed while its line means no text yet is left out:
  // the view matches on both sides of it.
  let n = 0;
  while (n < shown.length && n < fresh.nodes.length && shown[n] !== d && vkey(doc.child(shown[n])) === vkey(fresh.nodes[n])) n++;
  let m = 0;
  while (m < shown.length - n && m < fresh.nodes.length - n && shown[shown.length - 1 - m] !== d && vkey(doc.child(shown[shown.length - 1 - m])) === vkey(fresh.nodes[fresh.nodes.length - 1 - m])) m++;
  const rest = shown.slice(n, shown.length - m);
  // (What it is typed into can mean more than its own line: an opening
  // fence takes the blocks after it too.)
  if (!(rest.length === 0 && n + m === fresh.nodes.length) && !(d >= 0 && rest[0] === d)) {
    const k = rest[0] ?? shown[n] ?? -1;
    const got = k >= 0 ? doc.child(k).toString() : '(none)';
    const want = fresh.nodes[n] ? fresh.nodes[n].toString() : '(none)';
    fail('view', `top-level node ${k} shows ${show(got)} where the file means ${show(want)}`);
  }
  const spans = [];
  for (let i = 0; i < n; i++) spans.push([shown[i], fresh.mds[i]]);
  for (let i = 0; i < m; i++) spans.push([shown[shown.length - 1 - i], fresh.mds[fresh.mds.length - 1 - i]]);
  for (const [k, md] of spans) {
    const e = src.entries[k];
    if (e.from !== md.position.start.offset || e.to !== md.position.end.offset) fail('view', `node ${k}'s span is ${e.from}-${e.to}, the file has it at ${md.position.start.offset}-${md.position.end.offset}`);
  }
  const hidden = src.hidden.map((h) => `${h.from}-${h.to}`).join(' ');
  const want = fresh.hidden.map((h) => `${h.position.start.offset}-${h.position.end.offset}`).join(' ');
  // (A block shown as typed may take definitions after it in, as a fence does.)
  if (hidden !== want && d < 0) fail('view', `definitions at ${hidden || '(none)'}, the file has them at ${want || '(none)'}`);
}

const CMARK_ARGS = ['--unsafe', '-e', 'table', '-e', 'strikethrough', '-e', 'autolink', '-e', 'tasklist', '-e', 'footnotes'];
const MARK = '\uE000';
const BLOCK_TAG = /<\/?(?:p|li|td|th|h[1-6]|blockquote|pre|ul|ol|table|tr|thead|tbody|section|div|hr)\b[^>]*>/g;
const ENTITIES = { amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'" };

/**
 * What cmark-gfm shows around source offset `at` of `text`: {left, right},
 * the visible text of the block there on either side of it (tags out,
 * character references read), or null where nothing shows there.
 */
export function shownAround(text, at) {
  const html = execFileSync('cmark-gfm', CMARK_ARGS, { input: text.slice(0, at) + MARK + text.slice(at), encoding: 'utf8', maxBuffer: 64 << 20 });
  const i = html.indexOf(MARK);
  if (i < 0) return null;
  const blockStart = (() => {
    let s = 0;
    for (const m of html.slice(0, i).matchAll(BLOCK_TAG)) s = m.index + m[0].length;
    return s;
  })();
  BLOCK_TAG.lastIndex = 0;
  const after = html.slice(i + 1);
  const end = after.search(BLOCK_TAG);
  const visible = (h) =>
    h
      .replace(/<br \/>/g, '')
      .replace(/<img [^>]*alt="([^"]*)"[^>]*>/g, '')
      .replace(/<[^>]+>/g, '')
      .replace(/&(amp|lt|gt|quot|#39);/g, (_m, e) => ENTITIES[e]);
  return { left: visible(html.slice(blockStart, i)), right: visible(end < 0 ? after : after.slice(0, end)) };
}

// Text as both sides show it, for comparing: what emphasis, code spans and
// links the neighbours make or lose (a marker between them can change it,
// and the place marked can break a reference's label) does not count, nor
// does white space (a paragraph's last spaces show nowhere).
const plain = (s) => s.replace(/[*_~`[\]\s\uFFFC]/g, '');

// What stands for an inline leaf (an image, raw HTML) in a textblock's
// text, so that its offsets are the document's.
const LEAF = '\uFFFC';

/** The visible text of textblock `node`, hard breaks as line endings, other leaves as LEAF. */
function visibleText(node) {
  return node.textBetween(0, node.content.size, undefined, (leaf) => (leaf.type.name === 'hardbreak' ? '\n' : LEAF));
}

function agrees(shown, left, right) {
  const L = 8;
  // Typed into an empty block, it is a block of its own.
  if (left.trim() === '' && right.trim() === '') return plain(shown.left) === '' && plain(shown.right) === '';
  const l = plain(left);
  const r = plain(right);
  const sl = plain(shown.left);
  const sr = plain(shown.right);
  return sl.endsWith(l.slice(-L)) && sr.startsWith(r.slice(0, L));
}

// The places `x` in `a` where inserting `ins` gives `b` (a run where the
// same text repeats gives several).
function insertionPlaces(a, b, ins) {
  if (b.length !== a.length + ins.length) return [];
  let p = 0;
  while (p < a.length && a[p] === b[p]) p++;
  if (b.slice(p, p + ins.length) !== ins || b.slice(p + ins.length) !== a.slice(p)) {
    // The common prefix may have run into the inserted text.
    for (let x = Math.max(0, p - ins.length); x <= p; x++) if (b.slice(0, x) === a.slice(0, x) && b.slice(x, x + ins.length) === ins && b.slice(x + ins.length) === a.slice(x)) return [x];
    return [];
  }
  const out = [p];
  for (let x = p - 1; x >= 0 && b.slice(x, x + ins.length) === ins && b.slice(x + ins.length) === a.slice(x); x--) out.push(x);
  return out;
}

// `b` without the label a reference was given after its text (`][label]`
// after a shortcut one, `label` in a collapsed one's `[]`), where that
// makes it `a` with some characters taken out; else `b`.
function withoutLabel(a, b) {
  for (let i = b.indexOf(']['); i >= 0; i = b.indexOf('][', i + 1)) {
    const j = b.indexOf(']', i + 2);
    if (j < 0) break;
    for (const cand of [b.slice(0, i + 1) + b.slice(j + 1), b.slice(0, i + 2) + b.slice(j)]) {
      const gaps = subsequenceGaps(a, cand);
      if (gaps && gaps.total <= 4) return cand;
    }
  }
  return b;
}

// The place of `ins` in `b` where `b` is `a` with `ins` and only what
// `around` matches (line endings, the containers' prefixes) around it put
// in at one place.
function intoEmptyBlock(a, b, ins, around) {
  let p = 0;
  while (p < a.length && a[p] === b[p]) p++;
  let q = 0;
  while (q < a.length - p && q < b.length - p && a[a.length - 1 - q] === b[b.length - 1 - q]) q++;
  if (p + q !== a.length) return [];
  const added = b.slice(p, b.length - q);
  const i = ins.trim() === '' ? 0 : added.indexOf(ins);
  if (i < 0 || added.length < ins.length || !around.test(added.slice(0, i) + added.slice(i + ins.length))) return [];
  return [p + i];
}

// The places of `ins` in `b` where `b` is `a` with `ins` there and, after
// it, a reference's label kept (`[label]` after a shortcut, `label` into the
// `[]` of a collapsed one).
function withLabel(a, b, ins) {
  let p = 0;
  while (p < a.length && a[p] === b[p]) p++;
  for (let x = Math.max(0, p - ins.length); x <= p; x++) {
    if (b.slice(x, x + ins.length) !== ins || b.slice(0, x) !== a.slice(0, x)) continue;
    const rest = b.slice(x + ins.length);
    const tail = a.slice(x);
    let q = 0;
    while (q < rest.length && rest[q] === tail[q]) q++;
    const added = rest.length - tail.length;
    if (added <= 0 || rest.slice(q + added) !== tail.slice(q)) continue;
    const label = rest.slice(q, q + added);
    if ((/^\[[^\]]*\]$/.test(label) && tail[q - 1] === ']') || (tail.slice(q - 1, q + 1) === '[]' && !label.includes(']'))) return [x];
  }
  return [];
}

// ---- Running a case --------------------------------------------------------

/** The virtual clock the editor's undo grouping reads while a case runs. */
function withClock(run) {
  const real = Date.now;
  const clock = { now: 1_000_000 };
  Date.now = () => clock.now;
  return run(clock).finally(() => {
    Date.now = real;
  });
}

const snapshotBlock = (state) => {
  const { $head } = state.selection;
  const tb = $head.parent;
  const within = [];
  for (let d = 1; d < $head.depth; d++) within.push($head.node(d).type.name);
  // cmark-gfm cannot judge where a character is in a block holding raw
  // HTML (its tags are not text on either side), nor in a footnote
  // definition nothing refers to (it shows none).
  let html = false;
  if (tb.isTextblock) tb.forEach((n) => (html ||= n.type.name === 'html'));
  return { tb, k: $head.parentOffset, text: tb.isTextblock ? visibleText(tb) : '', inCell: /table_(cell|header)/.test($head.node(Math.max(0, $head.depth - 1)).type.name), unjudged: html || within.includes('footnote_definition') };
};

/**
 * Runs one operation `op` on editor `ed` and checks it. `past`: the texts
 * the file has had in this case (a Set); `state.external`: whether a text
 * another program wrote without an undo step came in (undo then gives
 * texts nobody had).
 */
function runOp(ed, op, ctx) {
  const { view } = ed;
  const before = ed.text();
  // (A key pressed several times is checked a press at a time.)
  ctx.bodyBefore = ed.source().text;
  ctx.envelopeBefore = ed.source().envelope;
  const touched = () => {
    const { $from, $to } = view.state.selection;
    return [$from.index(0), $to.index(0)];
  };
  const keptCheck = (range, widen = 1, body0 = ctx.bodyBefore, env0 = ctx.envelopeBefore) => {
    const src = ed.source();
    // (the entries of the state before the operation)
    const [a, b] = range;
    const lo = Math.max(0, a - widen);
    const hi = Math.min(ctx.entriesBefore.length - 1, b + widen);
    if (hi < lo) return;
    const A0 = Math.min(...ctx.entriesBefore.slice(lo, hi + 1).map((e) => e.from));
    const B = Math.max(...ctx.entriesBefore.slice(lo, hi + 1).map((e) => e.to));
    const body1 = src.text;
    // (The indentation before the first block is on its line: its own.)
    const A = A0 - (/(?:^|\n)([ \t]*)$/.exec(body0.slice(0, A0))?.[1].length ?? 0);
    // Blocks that went take the blank lines that parted them from the next
    // (or, at the end, the previous) one with them, and their indentation
    // or not.
    const after = B + /^\n*/.exec(body0.slice(B))[0].length;
    const before = A - /\n*$/.exec(body0.slice(0, A))[0].length;
    const went = [A, A0].some((x) => body1 === body0.slice(0, x) + body0.slice(after)) || (after === body0.length && body1 === body0.slice(0, before) + body0.slice(B));
    if (!went && (!body1.startsWith(body0.slice(0, A)) || !body1.endsWith(body0.slice(B)))) {
      let p = 0;
      while (p < body0.length && body0[p] === body1[p]) p++;
      let q = 0;
      while (q < body0.length - p && q < body1.length - p && body0[body0.length - 1 - q] === body1[body1.length - 1 - q]) q++;
      fail('kept', `the blocks outside ${A}-${B} changed: ${show(body0.slice(p, body0.length - q), 200)} became ${show(body1.slice(p, body1.length - q), 200)} at ${p}`);
    }
    if (src.envelope.prefix !== env0.prefix && !/^(?:---|\+\+\+)/.test(body0)) fail('kept', `the front matter changed: ${show(env0.prefix)} became ${show(src.envelope.prefix)}`);
  };
  ctx.entriesBefore = ed.source().entries.map((e) => ({ from: e.from, to: e.to }));
  switch (op.k) {
    case 'type': {
      if (!select(view, op.at)) return;
      for (const ch of op.text) {
        const s0 = ed.source();
        const snap = snapshotBlock(view.state);
        const a = s0.text;
        const deferred0 = s0.deferred;
        typeChar(view, ch);
        ctx.past.add(ed.text());
        const s1 = ed.source();
        const b = s1.text;
        if (ch === '\n' || a === b) continue;
        // Typed text that made the file front matter is checked as kept.
        if (s1.envelope.prefix !== s0.envelope.prefix) continue;
        const ins = snap.inCell && ch === '|' ? '\\|' : ch;
        let places = insertionPlaces(a, b, ins);
        // Typed inside a [shortcut] or [collapsed][] reference, the text
        // keeps its target: [new text][old label].
        if (!places.length) places = withLabel(a, b, ins);
        // Typed into an empty paragraph, the text is a new block in the
        // file: with the line endings that part it from its neighbours.
        // (A table's empty row that is not in the file yet is written whole.)
        if (!places.length && snap.text === '') places = intoEmptyBlock(a, b, ins, snap.inCell ? /^[\s>|]*$/ : /^[\s>]*$/);
        // Enter after a fence or a table header row writes more than the key.
        if (!places.length) fail('typed', `typing ${show(ch)} at ${snap.k} of ${show(snap.text)} changed ${show(diffOf(a, b), 200)}`);
        if (!snap.tb.isTextblock || deferred0 >= 0 || ctx.noOracle || snap.unjudged || /[<>]/.test(a.slice(places[0] - 200, places[0] + 200))) continue;
        // Where cmark-gfm shows it: between what it was typed between.
        const left = snap.text.slice(0, snap.k);
        const right = snap.text.slice(snap.k);
        if ((!/^[\w ]$/.test(ch) && !ctx.oracleAll) || (snap.text === '' && ch === ' ')) continue;
        // Where cmark-gfm shows the place nowhere (the character went into
        // a link's destination, a definition, a footnote nothing refers
        // to), it cannot judge.
        // (Typed into an empty block, the place is in the text with the
        // lines that part the new block from the others.)
        const around = (x) => shownAround(snap.text.trim() === '' ? b.slice(0, x) + b.slice(x + ins.length) : a, x);
        const ok = places.some((x) => {
          const shown = around(x);
          return !shown || agrees(shown, left, right);
        });
        if (!ok) {
          const shown = around(places[0]);
          fail('typed', `${show(ch)} typed between ${show(left.slice(-12))} and ${show(right.slice(0, 12))} went in at ${places[0]}, where cmark-gfm shows ${shown ? `${show(shown.left.slice(-12))} | ${show(shown.right.slice(0, 12))}` : 'nothing'}`);
        }
      }
      return;
    }
    case 'backspace':
    case 'delete': {
      if (!select(view, op.at)) return;
      const dir = op.k === 'backspace' ? -1 : 1;
      for (let i = 0; i < op.n; i++) {
        ctx.entriesBefore = ed.source().entries.map((e) => ({ from: e.from, to: e.to }));
        const s0 = ed.source();
        ctx.bodyBefore = s0.text;
        ctx.envelopeBefore = s0.envelope;
        const snap = snapshotBlock(view.state);
        const range = touched();
        const inside = snap.tb.isTextblock && (dir < 0 ? snap.k > 0 : snap.k < snap.tb.content.size);
        const a = s0.text;
        const deferred0 = s0.deferred;
        const how = deleteKey(view, dir);
        // (Undo may stop at each press: each text counts as one the file had.)
        ctx.past.add(ed.text());
        const b = ed.source().text;
        if (a === b) continue;
        if (how !== 'character' || !inside || deferred0 >= 0) {
          keptCheck(range);
          continue;
        }
        // The character's own bytes (and an emptied mark's delimiters).
        // Deleted inside a [shortcut] or [collapsed][] reference, the text
        // keeps its target: [new text][old label].
        const removed = subsequenceGaps(a, b) ?? subsequenceGaps(a, withoutLabel(a, b));
        // (An inline leaf takes all its bytes, in one piece.)
        const k1 = dir < 0 ? snap.k - 1 : snap.k;
        const gone = snap.text.slice(k1, k1 + 1);
        const whole = gone === LEAF && b === a.slice(0, removed?.first) + a.slice(removed?.first + removed?.total);
        if (!removed || (removed.total > 80 && !whole)) fail('deleted', `deleting at ${snap.k} of ${show(snap.text)} changed ${show(diffOf(a, b), 200)}`);
        if (ctx.noOracle || snap.unjudged || /[<>]/.test(a.slice(removed.first - 200, removed.first + 200))) continue;
        if (!/^[\w ]$/.test(gone) && !ctx.oracleAll) continue;
        const left = snap.text.slice(0, k1);
        const right = snap.text.slice(k1 + 1);
        // Where a run of the same characters lost one, any place in it.
        const xs = [removed.first, removed.last];
        for (let x = removed.first; x > 0 && a[x - 1] === a[x - 1 + removed.total]; x--) xs.push(x - 1);
        if (!xs.some((x) => {
          const shown = shownAround(b, x);
          return !shown || agrees(shown, left, right);
        })) {
          const x = removed.first;
          const shown = shownAround(b, x);
          fail('deleted', `${show(gone)} deleted between ${show(left.slice(-12))} and ${show(right.slice(0, 12))}: cmark-gfm shows ${shown ? `${show(shown.left.slice(-12))} | ${show(shown.right.slice(0, 12))}` : 'nothing'} there (${show(b.slice(Math.max(0, x - 20), x + 20))})`);
        }
      }
      return;
    }
    case 'enter':
    case 'shiftEnter': {
      if (!select(view, op.at)) return;
      const range = touched();
      press(view, op.k === 'enter' ? 'Enter' : 'Shift-Enter');
      keptCheck(range);
      return;
    }
    case 'selectType': {
      // An empty selection typed over is typing.
      if (op.text !== '' && resolvePlace(view.state.doc, op.at) === resolvePlace(view.state.doc, op.to)) return runOp(ed, { ...op, k: 'type' }, ctx);
      if (!select(view, op.at, op.to)) return;
      const range = touched();
      if (op.text === '') deleteKey(view, -1);
      else
        for (const ch of op.text) {
          typeChar(view, ch);
          ctx.past.add(ed.text());
        }
      keptCheck(range);
      return;
    }
    case 'paste': {
      if (!select(view, op.at, op.to)) return;
      const range = touched();
      let text = op.text;
      if (typeof text === 'object') {
        const t = ed.text();
        const from = Math.floor(text.slice * t.length);
        text = t.slice(from, from + text.length);
      }
      paste(view, text);
      keptCheck(range);
      return;
    }
    case 'pasteHtml': {
      if (!select(view, op.at, op.to)) return;
      const range = touched();
      paste(view, op.html.replace(/<[^>]+>/g, ''), op.html);
      keptCheck(range);
      return;
    }
    case 'undo':
    case 'redo': {
      for (let i = 0; i < op.n; i++) {
        if (op.k === 'undo') press(view, 'Mod-z');
        else press(view, 'Mod-y');
        const t = ed.text();
        if (!ctx.external && !ctx.past.has(t)) fail('undo', `${op.k} gave a text the file never had: ${show(diffOf(before, t), 200)}`);
      }
      return;
    }
    case 'tool': {
      if (!select(view, op.at, op.to)) return;
      const range = touched();
      ed.run(op.name);
      // A table goes in after the block; a rule too.
      keptCheck(range, 1);
      return;
    }
    case 'key': {
      if (!select(view, op.at)) return;
      const range = touched();
      press(view, op.key);
      keptCheck(range);
      return;
    }
    case 'link': {
      if (!select(view, op.at, op.to)) return;
      const range = touched();
      ed.link(op.href);
      keptCheck(range);
      return;
    }
    case 'setText': {
      const next = otherProgram(ed.text(), op);
      ed.setText(next, { addToHistory: op.history });
      if (ed.text() !== next) fail('settext', `the editor holds ${show(diffOf(next, ed.text()), 200)} for the text put in`);
      if (!op.history) ctx.external = true;
      return;
    }
    default:
      throw new Error(`no operation ${op.k}`);
  }
}

/** The part of `b` that differs from `a`: "old → new". */
export function diffOf(a, b) {
  let p = 0;
  while (p < a.length && p < b.length && a[p] === b[p]) p++;
  let q = 0;
  while (q < a.length - p && q < b.length - p && a[a.length - 1 - q] === b[b.length - 1 - q]) q++;
  return `@${p}: ${JSON.stringify(a.slice(p, a.length - q))} → ${JSON.stringify(b.slice(p, b.length - q))}`;
}

// Whether `b` is `a` with some runs taken out: {total, first, last} (the
// offsets in `b` where the first and the last run were), or null.
function subsequenceGaps(a, b) {
  if (b.length > a.length) return null;
  let p = 0;
  while (p < b.length && a[p] === b[p]) p++;
  let q = 0;
  while (q < b.length - p && a[a.length - 1 - q] === b[b.length - 1 - q]) q++;
  // a[p, a.length - q) must hold b[p, b.length - q) as a subsequence.
  const mid = b.slice(p, b.length - q);
  let i = p;
  for (const c of mid) {
    while (i < a.length - q && a[i] !== c) i++;
    if (i >= a.length - q) return null;
    i++;
  }
  return { total: a.length - b.length, first: p, last: b.length - q };
}

/**
 * Runs case {text, ops} in an editor made by `make(text)` (which gives
 * {editor, destroy}). Without `ops`, generates `count` of them from `r`.
 * Gives {ops (as run), failure: null or {check, message, at: op index}}.
 */
export async function runCase({ text, ops = null, r = null, count = 0 }, { make, profile = 'full', checkEvery = true, oracle = true, oracleAll = false, trace = null } = {}) {
  return withClock(async (clock) => {
    const { editor: ed, destroy } = await make(text);
    const done = [];
    const ctx = { past: new Set([ed.text()]), external: false, noOracle: !oracle, oracleAll };
    const reader = freshReader(ed);
    let failure = null;
    const n = ops ? ops.length : count;
    try {
      try {
        checkView(ed, reader);
      } catch (err) {
        failure = { check: err.check ?? 'exception', message: `opened: ${err.check ? err.message : String(err?.stack ?? err)}`, at: -1 };
      }
      for (let i = 0; i < n && !failure; i++) {
        const op = ops ? ops[i] : generate(r, ed, profile);
        done.push(op);
        clock.now += op.dt ?? 100;
        try {
          const t0 = ed.text();
          try {
            runOp(ed, op, ctx);
          } finally {
            trace?.(op, t0, ed);
          }
          if (checkEvery) checkView(ed, reader);
        } catch (err) {
          failure = { check: err.check ?? 'exception', message: err.check ? err.message : String(err?.stack ?? err), at: i };
          break;
        }
        ctx.past.add(ed.text());
      }
      if (!failure) {
        try {
          clock.now += 10_000;
          if (!checkEvery) checkView(ed, reader);
          // (What the case undid and left undone is redone first: the
          // last text is the one all of its steps give.)
          for (let i = 0; i < 2000 && ed.source().history.undone.length; i++) ed.run('redo');
          checkView(ed, reader);
          const last = ed.text();
          for (let i = 0; i < 2000 && ed.source().history.done.length; i++) ed.run('undo');
          checkView(ed, reader);
          if (!ctx.external && ed.text() !== text) fail('undo-all', `undo all the way gave ${show(diffOf(text, ed.text()), 300)}`);
          for (let i = 0; i < 2000 && ed.source().history.undone.length; i++) ed.run('redo');
          checkView(ed, reader);
          if (ed.text() !== last) fail('undo-all', `redo all the way gave ${show(diffOf(last, ed.text()), 300)}`);
        } catch (err) {
          failure = { check: err.check ?? 'exception', message: err.check ? err.message : String(err?.stack ?? err), at: n };
        }
      }
    } finally {
      await destroy();
    }
    return { ops: done, failure };
  });
}

/** An editor of `text` in an element of its own: {editor, destroy} (for runCase's `make`). */
export async function openInPage(text) {
  const root = document.createElement('div');
  document.body.append(root);
  const editor = await createMarkdownEditor(root, text);
  return {
    editor,
    destroy: async () => {
      await editor.destroy();
      root.remove();
    },
  };
}

// ---- Cases from real Markdown ----------------------------------------------

/**
 * The files cases are cut from: the fidelity passes' (notes, the shapes
 * easy to get wrong, package READMEs, CommonMark's text) and each
 * CommonMark example; with `docs`, /usr/share/doc's Markdown too.
 */
export function fuzzFiles({ docs = false } = {}) {
  return [...corpus({ docs }), ...commonmarkExamples().map((ex) => ({ source: 'commonmark-example', file: String(ex.number), text: ex.markdown }))];
}

/** A window of `text` cut at block boundaries, about `size` characters. */
export function windowOf(r, text, size) {
  if (text.length <= size) return text;
  const cuts = [0, ...cutPoints(text, 200, 200), text.length];
  const a = r.int(cuts.length - 1);
  let b = a + 1;
  while (b < cuts.length - 1 && cuts[b] - cuts[a] < size) b++;
  return text.slice(cuts[a], cuts[b]);
}

/** The case of `seed` from files `files` ([{source, file, text}]): {seed, source, file, text, r, count}. */
export function caseOf(seed, files, { size = 3000, ops = 30 } = {}) {
  const r = random(seed);
  const f = files[r.int(files.length)];
  const text = windowOf(r, f.text, r.chance(0.2) ? size * 3 : size);
  return { seed, source: f.source, file: f.file, text, r, count: 1 + r.int(ops) };
}

// ---- Shrinking -------------------------------------------------------------

/**
 * The smallest case found that still fails check `check`: operations taken
 * out, then blocks and lines of the text, then typed texts shortened.
 * `run(case)` gives the failure or null.
 */
export async function shrink({ text, ops }, check, run, { budget = 400 } = {}) {
  let tries = 0;
  const fails = async (t, o) => {
    if (tries++ > budget) return false;
    const f = await run({ text: t, ops: o });
    return f?.check === check && f.at >= 0;
  };
  let best = { text, ops: ops.slice(0, ops.length) };
  // Operations after the failing one never ran.
  const chunks = async (items, rebuild) => {
    let size = Math.max(1, items.length >> 1);
    let cur = items;
    while (size >= 1) {
      let changed = false;
      for (let i = 0; i + size <= cur.length; ) {
        const cand = [...cur.slice(0, i), ...cur.slice(i + size)];
        if (await rebuild(cand)) {
          cur = cand;
          changed = true;
        } else i += size;
      }
      if (!changed) size >>= 1;
    }
    return cur;
  };
  best.ops = await chunks(best.ops, (o) => fails(best.text, o));
  const blocks = best.text.split(/(?<=\n\n)/);
  const keptBlocks = await chunks(blocks, (b) => fails(b.join(''), best.ops));
  best.text = keptBlocks.join('');
  const lines = best.text.split(/(?<=\n)/);
  const keptLines = await chunks(lines, (l) => fails(l.join(''), best.ops));
  best.text = keptLines.join('');
  for (let i = 0; i < best.ops.length; i++) {
    const op = best.ops[i];
    for (const field of ['text', 'html']) {
      if (typeof op[field] !== 'string' || op[field].length < 2) continue;
      const chars = [...op[field]];
      const kept = await chunks(chars, (c) => fails(best.text, best.ops.map((o, j) => (j === i ? { ...o, [field]: c.join('') } : o))));
      best.ops = best.ops.map((o, j) => (j === i ? { ...o, [field]: kept.join('') } : o));
    }
  }
  return best;
}
