// Replacing an editor's whole document with another version of it, as when
// a change on disk is taken in: only the range where the two differ is
// replaced, so the caret outside it stays where it was (mapped through the
// change), the untouched blocks keep their DOM and the page keeps its scroll.

/** A transaction on `state` that turns its document into `doc` (a node of the same schema). */
export function replaceDocument(state, doc) {
  const tr = state.tr;
  const start = state.doc.content.findDiffStart(doc.content);
  if (start === null) return tr;
  let { a: endA, b: endB } = state.doc.content.findDiffEnd(doc.content);
  // Repeated content can make the common start and end overlap.
  const overlap = start - Math.min(endA, endB);
  if (overlap > 0) {
    endA += overlap;
    endB += overlap;
  }
  return tr.replace(start, endA, doc.slice(start, endB));
}
