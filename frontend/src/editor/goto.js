// Places in an open document: the one a line of its file shows up at (a
// search result names a line), and the heading a link's "#fragment" names.
import { findFolded } from '../folder/fold.js';
import { positionOf } from './source/source.js';
import { TextSelection } from '@milkdown/kit/prose/state';

/** Offset in `text` of the start of line `line` (from 1); the end for a line past it. */
export function lineOffset(text, line) {
  let at = 0;
  for (let n = 1; n < line; n++) {
    const nl = text.indexOf('\n', at);
    if (nl < 0) return text.length;
    at = nl + 1;
  }
  return at;
}

/**
 * Where line `line` (from 1) of the file open in `editor` is in its
 * document: {from, to} around the first hit of `query` on that line when it
 * is there, else the start of the line's block; null when the line is in the
 * front matter or past the end. `hits`: the search's own [start, end) pairs
 * on that line, when it gave them: its first one is taken where it fits the
 * line (the search folds case its own way), else the line is searched for
 * `query`. The file's text maps every line to its place (source/source.js),
 * so a line far into a long document is found as soon as the rest of it is
 * in.
 */
export function placeOfLine(editor, line, query, hits = null) {
  let src = editor.source();
  const prefixLines = (src.envelope.prefix.match(/\n/g) || []).length;
  if (line <= prefixLines) return null;
  const { text } = src;
  if (line - prefixLines > text.split('\n').length) return null;
  let offset = lineOffset(text, line - prefixLines);
  if (src.tail !== null && offset >= src.tail) {
    editor.finishLoading();
    src = editor.source();
  }
  const { doc } = editor.view.state;
  // A line between blocks shows the block after it.
  const next = src.entries.find((e) => e.md && e.to >= offset);
  const moved = next && next.from > offset;
  if (moved) offset = next.from;
  const nl = text.indexOf('\n', offset);
  const lineText = text.slice(offset, nl < 0 ? text.length : nl);
  const given = !moved && Array.isArray(hits) ? hits[0] : null;
  const fits = Array.isArray(given) && Number.isInteger(given[0]) && Number.isInteger(given[1]) && given[0] >= 0 && given[0] < given[1] && given[1] <= lineText.length;
  const found = fits ? [given] : query ? findFolded(lineText, query) : [];
  const at = positionOf(doc, src, offset + (found.length ? found[0][0] : 0));
  if (!at) return null;
  if (!found.length) return { from: at.pos, to: at.pos };
  const end = positionOf(doc, src, offset + found[0][1]);
  return { from: at.pos, to: Math.max(at.pos, end?.pos ?? at.pos) };
}

/** The slug a heading's text gives in a link: lower case, words joined by "-". */
export function slug(text) {
  return text
    .trim()
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\p{M}\s_-]/gu, '')
    .replace(/\s/g, '-');
}

/** The start of the heading that `fragment` names in `doc`, as {from, to}, or null. */
export function headingPlace(doc, fragment) {
  const want = slug(fragment);
  let found = null;
  doc.descendants((node, pos) => {
    if (found !== null) return false;
    if (node.type.name === 'heading') {
      if (node.textContent === fragment || slug(node.textContent) === want) found = pos + 1;
      return false;
    }
    return true;
  });
  return found === null ? null : { from: found, to: found };
}

/** Selects `place` ({from, to}) in the editor's `view` and scrolls it to a third of the window's height. */
export function showPlace(view, place) {
  const { doc } = view.state;
  const clamp = (p) => Math.max(0, Math.min(doc.content.size, p));
  view.dispatch(view.state.tr.setSelection(TextSelection.create(doc, clamp(place.from), clamp(place.to))));
  view.focus();
  const { top } = view.coordsAtPos(clamp(place.from));
  window.scrollBy({ top: top - window.innerHeight / 3 });
}
