// Where a link or an image of a document leads. A destination with a scheme
// ("https:", "mailto:") or a host ("//host/x") leads outside; any other is a
// path in the notes folder, taken relative to the document's folder ("/" at
// its start: the folder's top), with "." and ".." segments resolved and each
// segment percent-decoded, as a Markdown destination is written.
import { fileUrl } from '../server/folder-api.js';
import { hashFor, nameProblem } from '../document/names.js';

const SCHEME = /^[a-z][a-z0-9+.-]*:/i;

/** Decodes %XX escapes; text that is not a valid escape sequence stays as written. */
function decodePath(segment) {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment.replace(/%[0-9a-f]{2}/gi, (m) => {
      try {
        return decodeURIComponent(m);
      } catch {
        return m;
      }
    });
  }
}

/**
 * The name in the folder that `path` (a destination without its "#" or "?"
 * part) names from document `from`, or null when it climbs above the
 * folder's top.
 */
export function resolvePath(path, from) {
  const segments = path.startsWith('/') ? [] : from.split('/').slice(0, -1);
  for (const raw of path.split('/')) {
    const s = decodePath(raw);
    if (s === '' || s === '.') continue;
    if (s === '..') {
      if (segments.length === 0) return null;
      segments.pop();
    } else segments.push(s);
  }
  return segments.join('/');
}

/**
 * What `href`, a link in document `from`, leads to:
 *   {kind: "anchor", fragment}               a place in the document itself
 *   {kind: "document", name, fragment, url}  a document of the folder (url: its editor address)
 *   {kind: "file", name, url}                another file of the folder (url under /files/)
 *   {kind: "external", url}                  an address outside the folder
 *   {kind: "outside"}                        a path that climbs above the folder's top
 * `isDocument(name)`, when given, tells documents from other files in the
 * listing; without it, a name the document API takes is a document.
 */
export function resolveLink(href, from, isDocument = (name) => nameProblem(name) === null) {
  // Tabs and line breaks are dropped from an address as a browser drops them.
  const dest = href.replace(/[\t\n\r]/g, '').trim();
  if (SCHEME.test(dest) || dest.startsWith('//')) return { kind: 'external', url: dest };
  const hash = dest.indexOf('#');
  const fragment = hash < 0 ? '' : decodePath(dest.slice(hash + 1));
  let path = hash < 0 ? dest : dest.slice(0, hash);
  const query = path.indexOf('?');
  if (query >= 0) path = path.slice(0, query);
  if (path === '') return { kind: 'anchor', fragment };
  const name = resolvePath(path, from);
  if (name === null) return { kind: 'outside' };
  if (name === '') return { kind: 'anchor', fragment };
  if (isDocument(name)) return { kind: 'document', name, fragment, url: hashFor(name) };
  return { kind: 'file', name, url: fileUrl(name) };
}

/**
 * The address an image's `src` in document `from` is shown from: a file of
 * the folder under /files/, anything else as written.
 */
export function imageUrl(src, from) {
  const target = resolveLink(src, from, () => false);
  return target.kind === 'file' ? target.url : src;
}
