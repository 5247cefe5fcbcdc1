// The table commands of the toolbar beyond Milkdown's own: deleting the
// caret's row or column and setting a column's alignment. A table keeps its
// header row and at least one row under it, as Markdown tables have: deleting
// the header makes the next row the header, and deleting the last row under
// it (or the last column) deletes the table. And the keys that get past a
// table's edge: Tab in its last cell adds a row, ArrowDown in its last row
// (ArrowUp in its header) with nothing beyond makes a paragraph there.
import { Selection, TextSelection } from '@milkdown/kit/prose/state';
import { paragraphBefore } from './code-block-exit.js';
import { TableMap, deleteColumn, deleteRow, deleteTable, findTable, isInTable, selectedRect, tableNodeTypes } from '@milkdown/kit/prose/tables';

/** Deletes the rows of the selection. */
export function deleteTableRow(state, dispatch) {
  if (!isInTable(state)) return false;
  const rect = selectedRect(state);
  const rows = rect.table.childCount;
  if (rect.bottom - rect.top >= rows - 1) return deleteTable(state, dispatch);
  if (rect.top > 0) return deleteRow(state, dispatch);
  // The header goes: the first row kept under it takes its place.
  if (dispatch) {
    const { schema } = state;
    const next = rect.table.child(rect.bottom);
    const cells = [];
    next.forEach((cell) => cells.push(schema.nodes.table_header.create(cell.attrs, cell.content, cell.marks)));
    let end = rect.tableStart;
    for (let i = 0; i <= rect.bottom; i++) end += rect.table.child(i).nodeSize;
    const header = schema.nodes.table_header_row.create(rect.table.firstChild.attrs, cells);
    const tr = state.tr.replaceWith(rect.tableStart, end, header);
    dispatch(tr.scrollIntoView());
  }
  return true;
}

/** Deletes the columns of the selection. */
export function deleteTableColumn(state, dispatch) {
  if (!isInTable(state)) return false;
  const rect = selectedRect(state);
  if (rect.right - rect.left >= rect.map.width) return deleteTable(state, dispatch);
  return deleteColumn(state, dispatch);
}

/**
 * Sets the alignment ("left", "center", "right") of the selection's columns,
 * in every cell of them; the alignment they all have already is taken off.
 */
export function alignColumn(alignment) {
  return (state, dispatch) => {
    if (!isInTable(state)) return false;
    const rect = selectedRect(state);
    const cells = [];
    for (let col = rect.left; col < rect.right; col++) {
      for (let row = 0; row < rect.map.height; row++) {
        const pos = rect.map.map[row * rect.map.width + col];
        if (!cells.includes(pos)) cells.push(pos);
      }
    }
    const nodes = cells.map((pos) => rect.table.nodeAt(pos));
    const value = nodes.every((n) => n.attrs.alignment === alignment) ? null : alignment;
    if (dispatch) {
      const tr = state.tr;
      cells.forEach((pos, i) => tr.setNodeMarkup(rect.tableStart + pos, null, { ...nodes[i].attrs, alignment: value }));
      dispatch(tr);
    }
    return true;
  };
}

export const TABLE_TOOLS = {
  deleteRow: deleteTableRow,
  deleteCol: deleteTableColumn,
  alignLeft: alignColumn('left'),
  alignCenter: alignColumn('center'),
  alignRight: alignColumn('right'),
};

/**
 * The cell the caret goes to once a row is added below the selection
 * ("row") or a column to its right ("column"): the new one, in line with
 * the selection's first cell; null outside a table.
 */
export function cellToAdd(state, what) {
  if (!isInTable(state)) return null;
  const rect = selectedRect(state);
  return what === 'row' ? { tableStart: rect.tableStart, row: rect.bottom, col: rect.left } : { tableStart: rect.tableStart, row: rect.top, col: rect.right };
}

/** Puts the caret at the start of cell `at` (see cellToAdd); false when the table has no such cell. */
export function caretToCell(state, dispatch, at) {
  const table = state.doc.nodeAt(at.tableStart - 1);
  if (!table || table.type !== tableNodeTypes(state.schema).table) return false;
  const map = TableMap.get(table);
  if (at.row >= map.height || at.col >= map.width) return false;
  const cell = at.tableStart + map.map[at.row * map.width + at.col];
  dispatch?.(state.tr.setSelection(TextSelection.near(state.doc.resolve(cell + 1))).scrollIntoView());
  return true;
}

// The depth of the table around the caret, or -1.
function tableDepth($pos) {
  return findTable($pos)?.depth ?? -1;
}

/**
 * Tab in the last cell of a table: `addRow(state, dispatch)` adds a row
 * below (the editor's command), and the caret goes to its first cell.
 */
export function tabFromLastCell(addRow) {
  return (state, dispatch, view) => {
    const { $head } = state.selection;
    const d = tableDepth($head);
    if (d < 0 || $head.index(d) !== $head.node(d).childCount - 1) return false;
    const row = $head.node(d + 1);
    if ($head.index(d + 1) !== row.childCount - 1) return false;
    if (!dispatch) return true;
    const tableStart = $head.start(d);
    if (!addRow(state, dispatch)) return false;
    const next = view ? view.state : null;
    if (next) caretToCell(next, view.dispatch, { tableStart, row: $head.index(d) + 1, col: 0 });
    return true;
  };
}

/** ArrowDown in the last row of a table with nothing after it to move to. */
export function leaveTableDown(state, dispatch, view) {
  const { $head, empty } = state.selection;
  const d = tableDepth($head);
  if (!empty || d < 0 || $head.index(d) !== $head.node(d).childCount - 1) return false;
  if (view && !view.endOfTextblock('down')) return false;
  const after = $head.after(d);
  if (Selection.findFrom(state.doc.resolve(after), 1, true)) return false;
  const parent = $head.node(d - 1);
  const index = $head.indexAfter(d - 1);
  const type = parent.contentMatchAt(index).defaultType;
  if (!type || !parent.canReplaceWith(index, index, type)) return false;
  const tr = state.tr.insert(after, type.createAndFill());
  tr.setSelection(TextSelection.create(tr.doc, after + 1)).scrollIntoView();
  dispatch?.(tr);
  return true;
}

/** ArrowUp in the header row of a table with nothing before it to move to. */
export function leaveTableUp(state, dispatch, view) {
  const { $head, empty } = state.selection;
  const d = tableDepth($head);
  if (!empty || d < 0 || $head.index(d) !== 0) return false;
  if (view && !view.endOfTextblock('up')) return false;
  return paragraphBefore(state, dispatch, $head, d);
}
