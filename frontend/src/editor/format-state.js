// What formatting is on at the selection, for the toolbar's pressed buttons:
// a mark is on when all the selected text has it (at a caret: when typing
// would get it), a block format when the selection's block is of that kind.
import { isInTable, selectedRect } from '@milkdown/kit/prose/tables';

const MARKS = { bold: 'strong', italic: 'emphasis', strike: 'strike_through', code: 'inlineCode', link: 'link' };

function markOn(state, type) {
  if (!type) return false;
  const { empty, from, to, $from } = state.selection;
  if (empty) return !!type.isInSet(state.storedMarks || $from.marks());
  let text = false;
  let all = true;
  state.doc.nodesBetween(from, to, (node) => {
    if (!all) return false;
    if (!node.isText) return true;
    text = true;
    if (!type.isInSet(node.marks)) all = false;
    return false;
  });
  return text && all;
}

/**
 * {bold, italic, strike, code, link, h1, h2, h3, paragraph, bulletList,
 * orderedList, task, quote, codeBlock, table, align}: booleans, and `align`
 * the alignment of the caret's table column ("left", "center", "right" or
 * null; undefined outside a table).
 */
export function formatState(state) {
  const out = {};
  for (const [name, mark] of Object.entries(MARKS)) out[name] = markOn(state, state.schema.marks[mark]);
  const { $from } = state.selection;
  const block = $from.parent;
  const level = block.type.name === 'heading' ? block.attrs.level : 0;
  out.h1 = level === 1;
  out.h2 = level === 2;
  out.h3 = level === 3;
  out.codeBlock = block.type.name === 'code_block';
  out.paragraph = block.type.name === 'paragraph';
  out.bulletList = out.orderedList = out.task = out.quote = false;
  // The nearest list says which kind of list the caret is in.
  let list = null;
  for (let d = $from.depth; d > 0; d--) {
    const node = $from.node(d);
    const name = node.type.name;
    if (name === 'blockquote') out.quote = true;
    if (!list && name === 'list_item') list = { task: node.attrs.checked != null };
    if (list && list.kind === undefined && (name === 'bullet_list' || name === 'ordered_list')) list.kind = name;
  }
  if (list) {
    out.task = list.task;
    out.bulletList = list.kind === 'bullet_list' && !list.task;
    out.orderedList = list.kind === 'ordered_list';
  }
  out.table = isInTable(state);
  if (out.table) {
    const rect = selectedRect(state);
    const header = rect.table.firstChild?.maybeChild(rect.left);
    out.align = header ? (header.attrs.alignment ?? null) : null;
  }
  return out;
}
