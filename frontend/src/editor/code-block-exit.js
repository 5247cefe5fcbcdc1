// Leaving a code block from its end with the keys a person tries first: a
// second Enter on an empty last line, or ArrowDown on its last line when
// there is nothing below to move to, make a paragraph below the block and
// put the caret there (Ctrl/Cmd+Enter does so from anywhere in the block);
// ArrowUp on its first line with nothing above makes one above it.
import { Selection, TextSelection } from '@milkdown/kit/prose/state';
import { holdsCode } from './markdown/code-text.js';

function inCodeBlock(state) {
  const { selection } = state;
  return selection.empty && holdsCode(selection.$from.parent) ? selection.$from : null;
}

// Inserts an empty paragraph (the default block there) after the code block
// at `$pos`, mapped through `tr`, and puts the caret in it.
function paragraphAfter(tr, $pos) {
  const parent = $pos.node(-1);
  const type = parent.contentMatchAt($pos.indexAfter(-1)).defaultType;
  if (!type || !parent.canReplaceWith($pos.indexAfter(-1), $pos.indexAfter(-1), type)) return false;
  const at = tr.mapping.map($pos.after());
  tr.insert(at, type.createAndFill());
  tr.setSelection(TextSelection.create(tr.doc, at + 1)).scrollIntoView();
  return true;
}

/** Enter at the end of a code block whose last line is empty. */
export function leaveOnEnter(state, dispatch) {
  const $pos = inCodeBlock(state);
  if (!$pos || $pos.parentOffset !== $pos.parent.content.size || !$pos.parent.textContent.endsWith('\n')) return false;
  const tr = state.tr.delete($pos.pos - 1, $pos.pos);
  if (!paragraphAfter(tr, $pos)) return false;
  dispatch?.(tr);
  return true;
}

/** ArrowDown on the last line of a code block with no text block after it. */
export function leaveOnArrowDown(state, dispatch, view) {
  const $pos = inCodeBlock(state);
  if (!$pos || (view && !view.endOfTextblock('down'))) return false;
  if ($pos.parent.textBetween($pos.parentOffset, $pos.parent.content.size).includes('\n')) return false;
  if (Selection.findFrom(state.doc.resolve($pos.after()), 1, true)) return false; // the caret can move there
  const tr = state.tr;
  if (!paragraphAfter(tr, $pos)) return false;
  dispatch?.(tr);
  return true;
}

/** ArrowUp on the first line of a code block with no text block before it. */
export function leaveOnArrowUp(state, dispatch, view) {
  const $pos = inCodeBlock(state);
  if (!$pos || (view && !view.endOfTextblock('up'))) return false;
  if ($pos.parent.textBetween(0, $pos.parentOffset).includes('\n')) return false;
  return paragraphBefore(state, dispatch, $pos, $pos.depth);
}

/**
 * Puts an empty paragraph before the block at `depth` of `$pos` and the
 * caret in it, where nothing before the block takes the caret.
 */
export function paragraphBefore(state, dispatch, $pos, depth) {
  const before = $pos.before(depth);
  if (Selection.findFrom(state.doc.resolve(before), -1, true)) return false; // the caret can move there
  const parent = $pos.node(depth - 1);
  const index = $pos.index(depth - 1);
  const type = parent.contentMatchAt(index).defaultType;
  if (!type || !parent.canReplaceWith(index, index, type)) return false;
  const tr = state.tr.insert(before, type.createAndFill());
  tr.setSelection(TextSelection.create(tr.doc, before + 1)).scrollIntoView();
  dispatch?.(tr);
  return true;
}

export const codeBlockKeys = { Enter: leaveOnEnter, ArrowDown: leaveOnArrowDown, ArrowUp: leaveOnArrowUp };
