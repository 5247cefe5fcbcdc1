// Document names, checked by the server's own rule before any request is
// made, and the API URL built from them.

/**
 * Why `name` cannot be a document name, in words for the person who typed
 * it, or null when it can. The rule is the API route's: at least four
 * characters, ending in "md", no line feed, no leading or trailing "/", no
 * empty, "." or ".." segment.
 */
export function nameProblem(name) {
  if (typeof name !== 'string' || name.trim() === '') return 'Type a name for the document, such as notes/plan.md.';
  if (/[\uD800-\uDFFF]/u.test(name.replace(/[\uD800-\uDBFF][\uDC00-\uDFFF]/g, ''))) {
    return 'The name holds a broken character.';
  }
  if (name.includes('\n')) return 'A name cannot hold a line break.';
  if (name.includes('\0')) return 'A name cannot hold a NUL character.';
  if (name.startsWith('/')) return 'A name cannot begin with "/": it is taken inside the data folder.';
  if (name.endsWith('/')) return 'A name cannot end with "/".';
  const segments = name.split('/');
  if (segments.some((s) => s === '')) return 'A name cannot hold "//": every folder needs a name.';
  if (segments.some((s) => s === '.' || s === '..')) return 'A name cannot hold "." or ".." as a folder.';
  if (!name.endsWith('md')) return 'A document name must end in .md, for example plan.md.';
  if ([...name].length < 4) return 'A name needs at least four characters, for example a.md.';
  return null;
}

/**
 * `name` as a document name: a name typed without the ".md" ending gets it
 * ("plan" gives "plan.md", "plan." too). A name that ends in "md" already,
 * or whose last segment is no name ("", "." or ".."), is left as it is, for
 * nameProblem to tell.
 */
export function withDocumentEnding(name) {
  const last = name.slice(name.lastIndexOf('/') + 1);
  if (name.endsWith('md') || last === '' || last === '.' || last === '..') return name;
  return name.replace(/\.$/, '') + '.md';
}

/** The API URL of a valid document name, each segment percent-encoded, relative to the page. */
export function apiUrl(name) {
  return 'api/' + name.split('/').map(encodeURIComponent).join('/');
}

/** The folder part of a name ("notes" for notes/plan.md), or "" at the top. */
export function folderOf(name) {
  const i = name.lastIndexOf('/');
  return i < 0 ? '' : name.slice(0, i);
}

/** The name in the URL hash ("#/notes/plan.md"), or null when there is none. */
export function nameFromHash(hash) {
  if (!hash || !hash.startsWith('#/') || hash.length <= 2) return null;
  try {
    return decodeURIComponent(hash.slice(2));
  } catch {
    return null;
  }
}

/** The URL hash for a name; "/" stays readable, everything else is escaped. */
export function hashFor(name) {
  return '#/' + name.split('/').map(encodeURIComponent).join('/');
}

const pad = (n, width = 2) => String(n).padStart(width, '0');

/**
 * The name of a copy kept beside `name` when a conflict is decided at local
 * time `when`: "plan.md" gives "plan (conflict 2026-12-21 135559).md", and
 * with `n` > 1 "plan (conflict 2026-12-21 135559) 2.md". The ending stays
 * the document's own when its last segment has one, so the copy is a
 * document too.
 */
export function conflictCopyName(name, when, n = 1) {
  const slash = name.lastIndexOf('/');
  const dot = name.lastIndexOf('.');
  const cut = dot > slash + 1 && name.endsWith('md') ? dot : name.length;
  const stamp =
    `${when.getFullYear()}-${pad(when.getMonth() + 1)}-${pad(when.getDate())} ` +
    `${pad(when.getHours())}${pad(when.getMinutes())}${pad(when.getSeconds())}`;
  const ending = cut === name.length ? '.md' : name.slice(cut);
  return `${name.slice(0, cut)} (conflict ${stamp})${n > 1 ? ` ${n}` : ''}${ending}`;
}
