// The syntax tree the editor reads a file into: every node with its place
// in the file, and read as GFM reads it where remark reads it otherwise.
//
// Places: the pass of GFM that
// finds addresses in text (`www.x.org`, `a@b.org`, an `https://…` after a
// character the parser does not link from) cuts text nodes into text and
// links and leaves all of them without a position, so the editor could not
// tell where in the file they are. The text nodes are remembered before that
// pass and each piece cut from one is given its place in it afterwards.
//
// Readings: the same pass links `www.` with nothing after the dot (as
// `www`), which is no address: such a link is made text again. A list item
// holding only a box and a space (`- [ ] `) is an empty task item, as a new
// one is written.
import { valueOffsets } from './text-source.js';

// A point {line, column, offset} at `offset`, counted on from `from` (a point before it).
function pointAt(text, from, offset) {
  let { line, column } = from;
  for (let i = from.offset; i < offset; i++) {
    if (text.charCodeAt(i) === 10) {
      line++;
      column = 1;
    } else column++;
  }
  return { line, column, offset };
}

const textOf = (n) => (n.type === 'text' ? n.value : (n.children || []).map(textOf).join(''));

// Gives the nodes `run`, cut from text node `was`, their places in it.
function place(run, was, text) {
  const p = was.position;
  if (!p || p.start.offset == null) return;
  const value = run.map(textOf).join('');
  if (value !== was.value) return;
  const offsets = valueOffsets(value, text, p.start.offset, p.end.offset);
  if (!offsets) return;
  let j = 0;
  const span = (n) => {
    const a = j;
    if (n.type === 'text') j += n.value.length;
    else for (const c of n.children || []) span(c);
    const start = pointAt(text, p.start, offsets[a]);
    n.position = { start, end: pointAt(text, start, offsets[j]) };
  };
  for (const n of run) span(n);
}

// `www.` followed by nothing that makes a domain: no address.
const notAddress = (n) => n.type === 'link' && /^http:\/\/www\.?$/i.test(n.url) && n.children?.length === 1 && /^www$/i.test(n.children[0].value ?? '');

function mergeText(children) {
  const out = [];
  for (const c of children) {
    const last = out[out.length - 1];
    if (c.type === 'text' && last?.type === 'text' && last.position && c.position) {
      out[out.length - 1] = { type: 'text', value: last.value + c.value, position: { start: last.position.start, end: c.position.end } };
    } else out.push(c);
  }
  return out;
}

const BOX = /^\[([ xX])\]$/;

// `- [ ] ` with nothing after the box but white space: an empty task item.
function emptyTask(item, text) {
  if (item.checked != null || !item.children?.length) return;
  const para = item.children[0];
  if (para.type !== 'paragraph' || para.children?.length !== 1 || para.children[0].type !== 'text') return;
  const t = para.children[0];
  const box = BOX.exec(t.value);
  const end = t.position?.end?.offset;
  if (!box || end == null || text.slice(t.position.start.offset, end) !== t.value) return;
  if (!/^[ \t]+(?:\n|$)/.test(text.slice(end))) return;
  item.checked = box[1] !== ' ';
  item.children = item.children.slice(1);
}

/** A remark plugin (use it after remark-gfm) giving the tree described above. */
export function remarkSourceTree() {
  const data = this.data();
  const before = new WeakMap();
  let text = '';
  const remember = (tree) => {
    const stack = [tree];
    while (stack.length) {
      const n = stack.pop();
      if (!n.children) continue;
      if (n.children.some((c) => c.type === 'text')) before.set(n, n.children.slice());
      for (const c of n.children) stack.push(c);
    }
  };
  const restore = (tree) => {
    const stack = [tree];
    while (stack.length) {
      const n = stack.pop();
      if (!n.children) continue;
      const old = before.get(n);
      if (old && n.children.some((c) => !c.position)) {
        let oi = 0;
        let i = 0;
        const kids = n.children;
        while (i < kids.length) {
          if (kids[i] === old[oi]) {
            i++;
            oi++;
            continue;
          }
          const next = old[oi + 1];
          const run = [];
          while (i < kids.length && kids[i] !== next) run.push(kids[i++]);
          if (old[oi]?.type === 'text') place(run, old[oi], text);
          oi++;
        }
        if (kids.some(notAddress)) {
          n.children = mergeText(kids.flatMap((c) => (notAddress(c) ? [{ type: 'text', value: c.children[0].value, position: c.children[0].position }] : [c])));
        }
      }
      if (n.type === 'listItem') emptyTask(n, text);
      for (const c of n.children) stack.push(c);
    }
  };
  // The first transform remembers, the last one restores; the source text
  // is taken from the parser, which runs before both.
  data.fromMarkdownExtensions ??= [];
  data.fromMarkdownExtensions.unshift({ transforms: [remember] });
  data.fromMarkdownExtensions.push({ transforms: [restore] });
  const parser = this.parser;
  if (parser) {
    this.parser = (doc, file) => {
      text = String(doc);
      return parser(doc, file);
    };
  }
}
