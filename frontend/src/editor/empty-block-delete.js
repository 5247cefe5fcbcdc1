// Delete in an empty paragraph or heading takes that line out and puts the
// caret at the start of the text after it, which keeps its own kind of
// block, as in any word processor. Joining forward instead would pull the
// next block into the container the empty line is in (a quote or a list
// around it would swallow the paragraph or list after it), and rewrite
// blocks the person never touched.
import { Selection, TextSelection } from '@milkdown/kit/prose/state';

const EMPTIABLE = new Set(['paragraph', 'heading']);

/** The Delete key's command for an empty paragraph or heading with text after it. */
export function deleteEmptyBlockForward(state, dispatch) {
  const { $head, empty } = state.selection;
  if (!empty || !EMPTIABLE.has($head.parent.type.name) || $head.parent.content.size || $head.depth < 1) return false;
  for (let d = 1; d < $head.depth; d++) if ($head.node(d).type.spec.tableRole) return false;
  const next = Selection.findFrom(state.doc.resolve($head.after()), 1, true);
  if (!(next instanceof TextSelection)) return false;
  // The containers that hold only this line (a list item, a quote) go with it.
  let d = $head.depth;
  while (d > 1 && $head.node(d - 1).childCount === 1) d--;
  const parent = $head.node(d - 1);
  const index = $head.index(d - 1);
  if (!parent.canReplace(index, index + 1)) return false;
  if (dispatch) {
    const tr = state.tr.delete($head.before(d), $head.after(d));
    tr.setSelection(TextSelection.create(tr.doc, tr.mapping.map(next.from)));
    dispatch(tr.scrollIntoView());
  }
  return true;
}
