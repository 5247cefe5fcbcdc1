// Input rules that show only what the file will mean. Typing a closing
// delimiter (`*`, `_`, `` ` ``, `~`, the `)` of `[text](url)`) turns the text
// before it into emphasis, strong text, code, strikethrough or a link only
// when the Markdown parser the file is read with sees that construct there:
// the text around the caret is parsed, so CommonMark's flanking rules decide (`a * b * c` stays as typed,
// `snake_case_name` too). Block rules that the file could not mean (a
// heading of seven `#`, a checkbox in an item's second paragraph) do not
// fire.
import { InputRule } from '@milkdown/kit/prose/inputrules';
import { Plugin, PluginKey } from '@milkdown/kit/prose/state';
import { holdsCode } from './code-text.js';

const MARKS = { emphasis: 'emphasis', strong: 'strong', delete: 'strike_through', inlineCode: 'inlineCode', link: 'link' };

// The character the source has in front of (or after) the text of `node`
// when it is not text: a line start or break reads as white space, a mark
// boundary or an atom as punctuation.
// (A no-break space: white space to the flanking rules, but no indentation,
// so that the text is not read as a list or a heading.)
const LINE_START = '\u00a0';

function outside(node) {
  if (!node || node.type.name === 'hardbreak') return LINE_START;
  return '.';
}

/**
 * What typing `text` at `from` (an empty selection) turns into, as a
 * transaction, or null. `parse(md)` gives the mdast of Markdown text.
 */
export function markFromTyping(state, from, text, parse) {
  if (text.length !== 1 || !'*_`~)'.includes(text)) return null;
  const $from = state.doc.resolve(from);
  const block = $from.parent;
  if (!block.isTextblock || holdsCode(block)) return null;
  const marks = state.storedMarks || $from.marks();
  if (marks.some((m) => m.type.name === 'inlineCode')) return null;

  // The run of text before the caret with the marks the typed text gets.
  const index = $from.index();
  const offsetInChild = $from.textOffset;
  let run = '';
  let k = index;
  if (offsetInChild > 0) {
    const child = block.child(index);
    if (!child.isText || !sameMarks(child.marks, marks)) return null;
    run = child.text.slice(0, offsetInChild);
  }
  k = index - 1;
  while (k >= 0) {
    const child = block.child(k);
    if (!child.isText || !sameMarks(child.marks, marks)) break;
    run = child.text + run;
    k--;
  }
  const before = k >= 0 ? lastChar(block.child(k)) : LINE_START;
  const nextNode = index < block.childCount ? block.child(index) : null;
  let after = LINE_START;
  if (nextNode) {
    const ch = nextNode.isText ? nextNode.text[offsetInChild] : undefined;
    after = ch !== undefined && sameMarks(nextNode.marks, marks) ? ch : nextNode.isText && ch !== undefined ? '.' : outside(nextNode);
  }
  if (run === '') return null;
  const source = before + run + text + after;
  const tree = parse(source);
  const para = tree.children[0];
  if (tree.children.length !== 1 || para?.type !== 'paragraph') return null;
  const last = findEndingAt(para, source.length - 1);
  if (!last || !MARKS[last.type] || (last.type === 'link') !== (text === ')')) return null;
  const s = last.position.start.offset;
  if (s < 1) return null;
  // A delimiter left over in front of the construct: the closing run is
  // still being typed (`**a*` on the way to `**a**`).
  if (source[s - 1] === text) return null;
  let value;
  if (last.type === 'inlineCode') value = last.value;
  else {
    const kid = last.children?.length === 1 ? last.children[0] : null;
    if (kid?.type !== 'text') return null;
    // Only plain content: an escape or a nested construct would show
    // differently from what it means.
    if (source.slice(kid.position.start.offset, kid.position.end.offset) !== kid.value) return null;
    value = kid.value;
  }
  if (!value) return null;
  const type = state.schema.marks[MARKS[last.type]];
  if (!type) return null;
  const runStart = from - run.length;
  const openFrom = runStart + s - 1;
  let attrs;
  if (last.type === 'emphasis' || last.type === 'strong') attrs = { marker: source[s] };
  else if (last.type === 'link') attrs = { href: last.url, title: last.title ?? null };
  const mark = type.create(attrs);
  const tr = state.tr.replaceWith(openFrom, from, state.schema.text(value, mark.addToSet(marks)));
  tr.setStoredMarks(marks);
  return tr;
}

function lastChar(node) {
  if (node.isText) return /[\s]/.test(node.text[node.text.length - 1]) ? ' ' : '.';
  return outside(node);
}

function sameMarks(a, b) {
  if (a.length !== b.length) return false;
  return a.every((m) => b.some((n) => n.eq(m)));
}

// The last inline node of `para` if it ends exactly at `end`.
function findEndingAt(para, end) {
  const kids = para.children || [];
  for (let i = kids.length - 1; i >= 0; i--) {
    const e = kids[i].position?.end?.offset;
    if (e === end) return kids[i];
    if (e !== undefined && e < end) return null;
  }
  return null;
}

// A bare URL where GFM reads one: at the start of the text or after white
// space or an opening delimiter.
const BARE_URL = /(?:^|[\s(*_~])((?:https?:\/\/|www\.)\S+)$/i;

/**
 * The URL that ends just before `from`, as a link where the parser reads one
 * (GFM links a bare `https://…` or `www.…`): a transaction that marks it, or
 * null.
 */
function linkBefore(state, from, parse) {
  const linkType = state.schema.marks.link;
  if (!linkType) return null;
  const $from = state.doc.resolve(from);
  if (!$from.parent.isTextblock || holdsCode($from.parent)) return null;
  const node = $from.nodeBefore;
  if (!node?.isText || node.marks.some((m) => m.type === linkType || m.type.name === 'inlineCode')) return null;
  const m = BARE_URL.exec(node.text);
  if (!m) return null;
  const word = m[1];
  const tree = parse(word);
  const para = tree.children?.length === 1 ? tree.children[0] : null;
  const link = para?.type === 'paragraph' ? para.children?.[0] : null;
  if (link?.type !== 'link' || link.position?.start?.offset !== 0) return null;
  const start = from - word.length;
  return state.tr.addMark(start, start + link.position.end.offset, linkType.create({ href: link.url, title: null }));
}

/**
 * The space typed after a URL makes it the link the file will mean, so that
 * what is shown is what is saved. A transaction, or null.
 */
export function linkFromTyping(state, from, text, parse) {
  if (text !== ' ') return null;
  const tr = linkBefore(state, from, parse);
  if (!tr) return null;
  const linkType = state.schema.marks.link;
  tr.insert(from, state.schema.text(text, state.doc.resolve(from).marks().filter((mk) => mk.type !== linkType)));
  return tr;
}

/**
 * Enter after a URL ends it as a space does: it becomes the link first, and
 * the key then does what it always does. A transaction, or null.
 */
export function linkFromEnter(state, parse) {
  const { empty, from } = state.selection;
  return empty ? linkBefore(state, from, parse) : null;
}

/** The plugin: marks from typing, read by `parse` (the editor's remark parser). */
export function markInputPlugin(parse) {
  return new Plugin({
    key: new PluginKey('scribbetMarkInput'),
    props: {
      handleTextInput(view, from, to, text) {
        if (from !== to || view.composing) return false;
        const tr = markFromTyping(view.state, from, text, parse) ?? linkFromTyping(view.state, from, text, parse);
        if (!tr) return false;
        view.dispatch(tr);
        return true;
      },
      handleKeyDown(view, event) {
        if (event.key !== 'Enter' || event.shiftKey || event.ctrlKey || event.metaKey || event.altKey || view.composing) return false;
        const tr = linkFromEnter(view.state, parse);
        if (tr) view.dispatch(tr);
        // Enter itself is left to the keymap.
        return false;
      },
    },
  });
}

/** `#` to `######` and a space at the start of a paragraph: a heading. */
export function headingRule(headingType) {
  return new InputRule(/^(#{1,6})\s$/, (state, match, start, end) => {
    const $start = state.doc.resolve(start);
    if ($start.parent.type.name !== 'paragraph') return null;
    if (!$start.node(-1).canReplaceWith($start.index(-1), $start.indexAfter(-1), headingType)) return null;
    return state.tr.delete(start, end).setBlockType(start, start, headingType, { level: match[1].length });
  });
}

/** `[ ] ` or `[x] ` at the start of the first paragraph of a plain list item: a task. */
export function taskRule() {
  return new InputRule(/^\[([ xX])\]\s$/, (state, match, start, end) => {
    const $start = state.doc.resolve(start);
    if ($start.depth < 2) return null;
    const item = $start.node(-1);
    if (item.type.name !== 'list_item' || item.attrs.checked != null || $start.index(-1) !== 0) return null;
    return state.tr.delete(start, end).setNodeMarkup($start.before(-1), undefined, { ...item.attrs, checked: match[1] !== ' ' });
  });
}
