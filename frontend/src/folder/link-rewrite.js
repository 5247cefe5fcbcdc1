// The edits that keep a folder's links right when a note gets another name
// or folder: in each document, only the bytes of the link targets that led
// to the note (or, in the moved note itself, relative targets that would
// now lead elsewhere) are replaced; everything else, the link's text, its
// `#heading` or `|label`, titles and links in code, stays as written.
import { resolvePath } from './links.js';
import { resolveWikilink, targetFor } from './wikilinks.js';
import { scanNote } from './note-scan.js';

export { applyEdits } from '../editor/source/text-edits.js';

const SCHEME = /^[a-z][a-z0-9+.-]*:/i;

/**
 * One segment of a path as a Markdown destination writes it: what would end
 * it or read as something else is percent-encoded (a space stays inside
 * `<>`); balanced parentheses and other characters stay as they are.
 */
function encodeSegment(segment, bracketed) {
  return segment.replace(/[%#?\\<>\s]/g, (c) => (bracketed && c === ' ' ? c : encodeURIComponent(c)));
}

/** The relative path from document `from` to the name `to`, as a destination writes it. */
export function relativePath(from, to, { bracketed = false } = {}) {
  const here = from.split('/').slice(0, -1);
  const there = to.split('/');
  let common = 0;
  while (common < here.length && common < there.length - 1 && here[common] === there[common]) common++;
  const up = here.slice(common).map(() => '..');
  return [...up, ...there.slice(common)].map((s) => (s === '..' ? s : encodeSegment(s, bracketed))).join('/');
}

/**
 * The edits ([{from, to, text}], in order, for applyEdits) to the text of one document for
 * a move of `moved.from` to `moved.to`. `doc` = {before, after}: the
 * document's own name before and after (different only for the moved note);
 * `before`, `after`: linkIndex() of the listing before and after the move.
 */
export function linkEdits(text, { doc, moved, before, after }) {
  const edits = [];
  const want = (name) => (name === moved.from ? moved.to : name);
  for (const link of scanNote(text).links) {
    if (link.kind === 'wiki') {
      if (link.target === '') continue;
      const was = resolveWikilink(link.target, doc.before, before);
      if (was === null) continue;
      const goal = want(was);
      if (resolveWikilink(link.target, doc.after, after) === goal) continue;
      // A target written with its folders keeps them.
      const whole = goal.replace(/\.md$/i, '');
      let target = link.target.includes('/') && resolveWikilink(whole, doc.after, after) === goal ? whole : targetFor(goal, doc.after, after);
      if (/\.md$/i.test(link.target) && after.documents.has(goal)) target += goal.slice(-3);
      edits.push({ from: link.start, to: link.end, text: target });
      continue;
    }
    const dest = link.target;
    if (dest === '' || SCHEME.test(dest) || dest.startsWith('//') || dest.startsWith('#')) continue;
    const cut = dest.search(/[#?]/);
    const path = cut < 0 ? dest : dest.slice(0, cut);
    const rest = cut < 0 ? '' : dest.slice(cut);
    const was = resolvePath(path, doc.before);
    if (was === null || !before.all.has(was)) continue;
    const goal = want(was);
    if (resolvePath(path, doc.after) === goal) continue;
    const bracketed = text[link.start - 1] === '<';
    const written = path.startsWith('/') ? '/' + relativePath('', goal, { bracketed }) : relativePath(doc.after, goal, { bracketed });
    edits.push({ from: link.start, to: link.end, text: written + rest });
  }
  return edits;
}

/** The listing `files` ({name, document}) with `from` moved to `to`. */
export function movedListing(files, from, to) {
  const out = files.filter((f) => f.name !== from && f.name !== to);
  const entry = files.find((f) => f.name === from);
  out.push({ ...(entry ?? { document: true }), name: to });
  return out.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}
