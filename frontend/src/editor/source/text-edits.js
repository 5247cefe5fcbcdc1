// Edits to a text: [{from, to, text}], in order and apart, each replacing
// the old text's [from, to) with its text. The editor's own edits and the
// link rewrites of a rename are made the same way.

/** `text` with `edits` made. */
export function applyEdits(text, edits) {
  let out = '';
  let pos = 0;
  for (const e of edits) {
    out += text.slice(pos, e.from) + e.text;
    pos = e.to;
  }
  return out + text.slice(pos);
}
