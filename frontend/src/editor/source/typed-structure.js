// Markdown typed on a line of its own that only becomes an element with
// what comes after it: Enter after a code fence (```js) makes the code block
// with its closing fence, and Enter after a table's header row (| a | b |)
// makes the table with its delimiter row and a first row to type in. Each is
// written as new Markdown in the document's conventions.
import { Plugin, TextSelection } from '@milkdown/kit/prose/state';

const FENCE = /^(`{3,}|~{3,})([^`\s]*)\s*$/;

// The cells of a typed header row: "| a | b |" -> ["a", "b"].
function headerCells(line) {
  if (!/^\|.*\|\s*$/.test(line) || !/[^|\s]/.test(line)) return null;
  const cells = line
    .trim()
    .slice(1, -1)
    .split(/(?<!\\)\|/)
    .map((c) => c.trim());
  return cells.length ? cells : null;
}

/** Enter in a paragraph holding only a fence or a header row, at its end: makes the element. True when it did. */
export function enterMakesStructure(view) {
  const { state } = view;
  const { $head, empty } = state.selection;
  if (!empty || $head.parent.type.name !== 'paragraph' || $head.parentOffset !== $head.parent.content.size) return false;
  const para = $head.parent;
  if (para.childCount !== 1 || !para.firstChild.isText || para.firstChild.marks.length) return false;
  const text = para.textContent;
  const { schema } = state;
  const from = $head.before();
  const to = $head.after();
  const fence = FENCE.exec(text);
  if (fence && schema.nodes.code_block) {
    const code = schema.nodes.code_block.create({ language: fence[2] });
    const tr = state.tr.replaceWith(from, to, code);
    tr.setSelection(TextSelection.create(tr.doc, from + 1));
    view.dispatch(tr.scrollIntoView());
    return true;
  }
  const cells = headerCells(text);
  if (cells && schema.nodes.table) {
    const { table, table_header_row: headRow, table_row: row, table_header: th, table_cell: td, paragraph } = schema.nodes;
    const head = headRow.create(null, cells.map((c) => th.create(null, paragraph.create(null, c ? schema.text(c) : null))));
    const body = row.create(null, cells.map(() => td.create(null, paragraph.create())));
    const node = table.create(null, [head, body]);
    const tr = state.tr.replaceWith(from, to, node);
    // The caret in the first cell of the new row.
    let cell = from + 1 + head.nodeSize + 1 + 1;
    tr.setSelection(TextSelection.near(tr.doc.resolve(cell + 1)));
    view.dispatch(tr.scrollIntoView());
    return true;
  }
  return false;
}

/** Kept for the editor's plugin list: the keys are taken in source.js, before a waiting block is shown. */
export function typedStructure() {
  return new Plugin({});
}
