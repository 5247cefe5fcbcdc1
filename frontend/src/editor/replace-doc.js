// Replacing the editor's document by another one with the smallest step:
// only the span between the first and the last difference is replaced. What
// stays keeps its nodes (and so their Markdown, already computed), the caret
// outside the span stays where it was, and the undo history of the rest of
// the document still applies.

/** A transaction of `state` that turns its document into `doc`. */
export function replaceDocument(state, doc) {
  const tr = state.tr;
  const from = state.doc.content.findDiffStart(doc.content);
  if (from === null) return tr;
  let { a: endA, b: endB } = state.doc.content.findDiffEnd(doc.content);
  // Repeated content ("aa" to "aaa") lets the end scan run past the start.
  const overlap = from - Math.min(endA, endB);
  if (overlap > 0) {
    endA += overlap;
    endB += overlap;
  }
  tr.replace(from, endA, doc.slice(from, endB));
  if (tr.doc.eq(doc)) return tr;
  // A span that cannot be fitted as it stands: replace the whole content.
  return state.tr.replaceWith(0, state.doc.content.size, doc.content);
}
