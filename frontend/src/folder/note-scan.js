// What a note's Markdown source says of other notes: its links (wikilinks,
// inline links and images, reference definitions) with the exact place of
// each target in the text, its `#tags` and its headings, as CommonMark + GFM
// read it: nothing in code spans, code blocks or HTML counts, and front
// matter is not Markdown. Offsets are into the text as given (UTF-16).
import { unified } from 'unified';
import remarkParse from 'remark-parse';
import remarkGfm from 'remark-gfm';
import { splitEnvelope } from '../editor/preserve.js';
import { findWikilinks } from './wikilinks.js';

const parser = unified().use(remarkParse).use(remarkGfm);

/** A tag: `#` after a space, a line start or an opening bracket, then letters, digits, `_`, `-`, `/`, not digits only. */
const TAG = /(^|[\s([{,;])#([\p{L}\p{M}\p{N}_\-/]+)/gu;

/** The tags in plain text `text`: [{tag, index}] (index: of the `#`). */
export function findTags(text) {
  const out = [];
  if (!text.includes('#')) return out;
  TAG.lastIndex = 0;
  for (let m; (m = TAG.exec(text)); ) {
    const tag = m[2].replace(/\/+$/, '').replace(/^\/+/, '');
    if (tag === '' || /^[\p{N}_\-/]+$/u.test(tag)) continue;
    out.push({ tag, index: m.index + m[1].length });
  }
  return out;
}

/** Line numbers (1-based) of offsets in `text`. */
function lineTable(text) {
  const starts = [0];
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) starts.push(i + 1);
  return (offset) => {
    let lo = 0;
    let hi = starts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if (starts[mid] <= offset) lo = mid;
      else hi = mid - 1;
    }
    return lo + 1;
  };
}

/** Where the closing `]` of the bracket opening at `open` is (backslash escapes skipped), or -1. */
function closingBracket(text, open, end) {
  let depth = 0;
  for (let i = open; i < end; i++) {
    const c = text[i];
    if (c === '\\') i++;
    else if (c === '[') depth++;
    else if (c === ']' && --depth === 0) return i;
  }
  return -1;
}

/**
 * The destination of a link whose source starts at `at` (just after `(`
 * or `]:`): {start, end} of the destination as written (inside `<>` when
 * bracketed), or null.
 */
function destinationAt(text, at, end) {
  let i = at;
  while (i < end && /[ \t\r\n]/.test(text[i])) i++;
  if (text[i] === '<') {
    const close = text.indexOf('>', i + 1);
    return close < 0 || close > end ? null : { start: i + 1, end: close };
  }
  const start = i;
  let depth = 0;
  for (; i < end; i++) {
    const c = text[i];
    if (c === '\\') {
      i++;
      continue;
    }
    if (/[ \t\r\n]/.test(c)) break;
    if (c === '(') depth++;
    else if (c === ')') {
      if (depth === 0) break;
      depth--;
    }
  }
  return i > start ? { start, end: i } : { start, end: start };
}

const plain = (node) => {
  if (node.type === 'text' || node.type === 'inlineCode') return node.value;
  return (node.children ?? []).map(plain).join('');
};

/**
 * Everything a note says of others: {links, tags, headings}.
 *   links: [{kind: "wiki"|"markdown", target (as written), start, end (of
 *          the target in `text`), line, text (the label), heading (wiki),
 *          image (markdown)}]
 *   tags: [{tag, line, start}]
 *   headings: [{level, text, line}]
 */
export function scanNote(text) {
  const { prefix } = splitEnvelope(text);
  const body = text.slice(prefix.length);
  const base = prefix.length;
  const lineOf = lineTable(text);
  const tree = parser.parse(body);
  const links = [];
  const tags = [];
  const headings = [];
  const skip = []; // [start, end) of code and HTML, where wikilinks do not count
  const at = (p) => base + p.offset;

  const walk = (node, inLink) => {
    const pos = node.position;
    switch (node.type) {
      case 'code':
      case 'inlineCode':
      case 'html':
        skip.push([at(pos.start), at(pos.end)]);
        return;
      case 'heading':
        headings.push({ level: node.depth, text: plain(node).trim(), line: pos.start.line + lineOf(base) - 1 });
        break;
      case 'text':
        if (!inLink) for (const t of findTags(node.value)) tags.push({ tag: t.tag, text: t.tag, at: pos });
        return;
      case 'link':
      case 'image':
      case 'definition': {
        const s = at(pos.start);
        const e = at(pos.end);
        let open = -1;
        if (node.type === 'definition') {
          const close = closingBracket(text, s + text.slice(s, e).indexOf('['), e);
          if (close >= 0 && text[close + 1] === ':') open = close + 2;
        } else if (text[e - 1] === ')') {
          const first = s + (node.type === 'image' ? 1 : 0);
          const close = closingBracket(text, first, e);
          if (close >= 0 && text[close + 1] === '(') open = close + 2;
        }
        const dest = open >= 0 ? destinationAt(text, open, e) : null;
        if (dest) {
          links.push({
            kind: 'markdown',
            target: text.slice(dest.start, dest.end),
            start: dest.start,
            end: dest.end,
            line: lineOf(s),
            text: node.type === 'image' ? (node.alt ?? '') : node.type === 'definition' ? node.label : plain(node),
            image: node.type === 'image',
          });
        }
        if (node.type === 'definition') return;
        break;
      }
      default:
        break;
    }
    for (const child of node.children ?? []) walk(child, inLink || node.type === 'link');
  };
  walk(tree, false);

  // Tags: the text nodes' values are what they read; their place in the
  // source is found by searching it from the node's start.
  const tagsOut = [];
  for (const t of tags) {
    const start = at(t.at.start);
    const found = text.indexOf('#' + t.tag, start);
    tagsOut.push({ tag: t.tag, line: lineOf(found >= 0 ? found : start), start: found >= 0 ? found : start });
  }

  skip.sort((a, b) => a[0] - b[0]);
  const inSkip = (i) => skip.some(([a, b]) => i >= a && i < b);
  for (const w of findWikilinks(body)) {
    const s = base + w.start;
    if (inSkip(s)) continue;
    links.push({
      kind: 'wiki',
      target: w.target,
      start: base + w.targetStart,
      end: base + w.targetEnd,
      line: lineOf(s),
      text: w.label || w.target + (w.heading ? `#${w.heading}` : ''),
      heading: w.heading,
      embed: w.embed,
    });
  }
  links.sort((a, b) => a.start - b.start);
  return { links, tags: tagsOut, headings };
}
