// The fidelity passes over real Markdown, shared by the unit tests (on a
// sample) and the bench (on all of it).
//
// The daily-edit pass types into the places people type: a list item, a
// table cell, a quote, a heading, and two neighbouring blocks before one
// save. Each typed word is a marker found nowhere in the file, so the check
// needs no trust in the editor: the saved text with the markers taken out
// must be the original, byte for byte.
//
// The semantics pass appends a word to a paragraph and asks cmark-gfm, an
// independent parser, whether the saved text means the original with that
// word added.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { TextSelection } from '@milkdown/kit/prose/state';
import commonmark from 'commonmark-spec';

const here = path.dirname(new URL(import.meta.url).pathname);
export const frontend = path.resolve(here, '..', '..');

/** Markdown files from several sources: [{source, file, text}], distinct texts only. */
export function corpus({ modules = true, docs = true, commonmarkText = true, notes = true } = {}) {
  const out = [];
  const seen = new Set();
  const add = (source, file, text) => {
    if (seen.has(text) || !text.trim()) return;
    seen.add(text);
    out.push({ source, file, text });
  };
  const walk = (dir, match, visit) => {
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const e of entries.sort((a, b) => (a.name < b.name ? -1 : 1))) {
      const p = path.join(dir, e.name);
      if (e.isDirectory() && !e.isSymbolicLink()) walk(p, match, visit);
      else if (e.isFile() && match.test(e.name)) visit(p);
    }
  };
  const utf8 = (buf) => {
    const text = new TextDecoder('utf-8', { fatal: false }).decode(buf);
    return text.includes('\uFFFD') ? null : text;
  };
  if (modules) {
    const root = path.join(frontend, 'node_modules');
    walk(root, /^readme.*\.md$/i, (p) => add('node_modules', path.relative(root, p), fs.readFileSync(p, 'utf8')));
  }
  if (docs) {
    walk('/usr/share/doc', /\.md(\.gz)?$/i, (p) => {
      let buf = fs.readFileSync(p);
      if (p.endsWith('.gz')) buf = zlib.gunzipSync(buf);
      const text = utf8(buf);
      if (text !== null && text.length < 400_000) add('/usr/share/doc', p, text);
    });
  }
  if (commonmarkText) add('commonmark-spec', 'spec.txt', fs.readFileSync(path.join(frontend, 'node_modules', 'commonmark-spec', 'spec.txt'), 'utf8'));
  if (notes) {
    // Notes, and the shapes of real Markdown that are easy to get wrong.
    for (const kind of ['notes', 'shapes']) {
      const dir = path.join(frontend, 'test', 'fixtures', kind);
      walk(dir, /\.md$/, (p) => add(kind, path.relative(dir, p), fs.readFileSync(p, 'utf8')));
    }
  }
  return out;
}

/** The 652 CommonMark examples: [{number, section, markdown, html}]. */
export function commonmarkExamples() {
  return commonmark.tests;
}

const MARK = 'zqx';
/** A marker word found nowhere in `text`. */
export function marker(text, n) {
  let word = `${MARK}${n}w`;
  while (text.includes(word)) word += 'q';
  return word;
}

// Where to type in a textblock at `pos`: after a space near its middle in
// plain text (no code), else at its end.
function placeIn(doc, pos) {
  const block = doc.nodeAt(pos);
  const middle = Math.floor(block.textContent.length / 2);
  let at = -1;
  let seen = 0;
  block.forEach((child, offset) => {
    if (at >= 0) return;
    if (child.isText && !child.marks.some((m) => m.type.name === 'inlineCode' || m.type.name === 'link')) {
      const from = Math.max(0, middle - seen);
      const i = child.text.indexOf(' ', from);
      if (i >= 0 && i + 1 < child.text.length) at = pos + 1 + offset + i + 1;
    }
    seen += child.isText ? child.text.length : 1;
  });
  return at >= 0 ? at : pos + 1 + block.content.size;
}

/** The places of a document to type into: {kind: [positions of textblocks]}. */
export function places(doc) {
  const found = { listItem: null, tableCell: null, quote: null, heading: null, neighbours: null };
  doc.descendants((node, pos, parent) => {
    if (!node.isTextblock) return true;
    if (node.type.whitespace === 'pre' || node.textContent.trim() === '') return false;
    const $pos = doc.resolve(pos);
    const ancestors = [];
    for (let d = $pos.depth; d > 0; d--) ancestors.push($pos.node(d).type.name);
    if (!found.listItem && ancestors.includes('list_item')) found.listItem = [pos];
    if (!found.tableCell && (parent.type.name === 'table_cell' || parent.type.name === 'table_header' || ancestors.includes('table_cell'))) found.tableCell = [pos];
    if (!found.quote && ancestors.includes('blockquote')) found.quote = [pos];
    if (!found.heading && node.type.name === 'heading') found.heading = [pos];
    return false;
  });
  // Two neighbouring top-level textblocks (paragraphs or headings).
  let prev = null;
  doc.forEach((node, offset) => {
    if (found.neighbours) return;
    const ok = node.isTextblock && node.type.whitespace !== 'pre' && node.textContent.trim() !== '';
    if (ok && prev !== null) found.neighbours = [prev, offset];
    prev = ok ? offset : null;
  });
  return found;
}

/** Types `text` at `pos` of the editor's view as keystrokes do, one character at a time. */
export function typeAt(view, pos, text) {
  view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, pos)));
  for (const ch of text) {
    const { from, to } = view.state.selection;
    const handled = view.someProp('handleTextInput', (f) => f(view, from, to, ch));
    if (!handled) view.dispatch(view.state.tr.insertText(ch, from, to));
  }
}

/**
 * The daily-edit pass on one file. `open(text)` gives an adapter
 * {view, saved(): the file text now, reset(): back to as loaded}. Gives
 * {kind: {ok, out?}} for each place the file has.
 */
export function dailyEdits(text, editor) {
  const results = {};
  const loaded = places(editor.view.state.doc);
  let n = 0;
  for (const [kind, blocks] of Object.entries(loaded)) {
    if (!blocks) continue;
    editor.reset();
    const typed = [];
    // Later blocks first, so that the positions found on load still hold.
    for (const pos of [...blocks].reverse()) {
      const word = marker(text, n++);
      const at = placeIn(editor.view.state.doc, pos);
      const before = editor.view.state.doc.textBetween(Math.max(pos + 1, at - 1), at);
      const end = at === pos + 1 + editor.view.state.doc.nodeAt(pos).content.size;
      const s = (before === '' || before === ' ' ? '' : ' ') + word + (end ? '' : ' ');
      typed.push(s);
      typeAt(editor.view, at, s);
    }
    const out = editor.saved();
    let rest = out;
    let ok = true;
    for (const s of typed) {
      const parts = rest.split(s);
      if (parts.length !== 2) ok = false;
      rest = parts.join('');
    }
    ok &&= rest === text;
    results[kind] = ok ? { ok } : { ok, out };
  }
  return results;
}

const CMARK_ARGS = ['--unsafe', '-e', 'table', '-e', 'strikethrough', '-e', 'autolink', '-e', 'tasklist', '-e', 'footnotes'];

/** cmark-gfm's HTML of `text` (GFM extensions on). */
export function cmark(text) {
  return execFileSync('cmark-gfm', CMARK_ARGS, { input: text, encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 });
}

/** The first paragraph with text in `doc` (at any depth, not in a table), or -1. */
export function firstParagraph(doc) {
  let at = -1;
  doc.descendants((node, pos) => {
    if (at >= 0) return false;
    if (node.type.name === 'table') return false;
    if (node.type.name === 'paragraph' && node.textContent.trim() !== '') {
      at = pos;
      return false;
    }
    return true;
  });
  return at;
}

/**
 * The semantics pass on one text: opened and saved unedited, then a word
 * appended to its first paragraph. Gives {untouched, paragraph, bytes,
 * meaning} (the last two only where there is a paragraph).
 */
export function appendWord(text, editor) {
  const r = { untouched: editor.saved() === text, paragraph: false };
  const pos = firstParagraph(editor.view.state.doc);
  if (pos < 0) return r;
  r.paragraph = true;
  const word = marker(text, 0);
  const end = pos + 1 + editor.view.state.doc.nodeAt(pos).content.size;
  typeAt(editor.view, end, ` ${word}`);
  const out = editor.saved();
  const parts = out.split(` ${word}`);
  r.bytes = parts.length === 2 && parts.join('') === text;
  const html = cmark(out);
  r.meaning = html.split(` ${word}`).join('') === cmark(text) && html.includes(word);
  if (!r.bytes || !r.meaning) r.out = out;
  return r;
}
