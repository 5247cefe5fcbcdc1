// Delete beside an empty line takes that line out, as in any word
// processor: in an empty paragraph or heading the caret goes on to the
// start of the text after it, which keeps its own kind of block; at the end
// of a line before an empty one the caret stays. Joining forward instead
// would pull the next block into the container the caret is in (a quote or
// a list would swallow the paragraph or list after it) and rewrite blocks
// the person never touched.
import { Selection, TextSelection } from '@milkdown/kit/prose/state';

const EMPTIABLE = new Set(['paragraph', 'heading']);

// The range of the empty line whose text starts at `$pos` with the
// containers that hold only it (a list item, a quote), or null where there
// is no such line or taking it out leaves its container invalid.
function emptyLine($pos) {
  if (!EMPTIABLE.has($pos.parent.type.name) || $pos.parent.content.size || $pos.depth < 1) return null;
  for (let d = 1; d < $pos.depth; d++) if ($pos.node(d).type.spec.tableRole) return null;
  let d = $pos.depth;
  while (d > 1 && $pos.node(d - 1).childCount === 1) d--;
  const index = $pos.index(d - 1);
  if (!$pos.node(d - 1).canReplace(index, index + 1)) return null;
  return { from: $pos.before(d), to: $pos.after(d) };
}

/** The Delete key's command in an empty line or at the end of one before an empty line. */
export function deleteEmptyLineForward(state, dispatch) {
  const { $head, empty } = state.selection;
  if (!empty || !$head.parent.isTextblock || $head.parentOffset !== $head.parent.content.size) return false;
  const next = Selection.findFrom(state.doc.resolve($head.after()), 1, true);
  if (!(next instanceof TextSelection)) return false;
  const here = emptyLine($head);
  const line = here ?? emptyLine(next.$head);
  if (!line) return false;
  if (dispatch) {
    const tr = state.tr.delete(line.from, line.to);
    tr.setSelection(TextSelection.create(tr.doc, here ? tr.mapping.map(next.from) : $head.pos));
    dispatch(tr.scrollIntoView());
  }
  return true;
}
