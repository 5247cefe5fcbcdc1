// The folder's index of links, tags and headings (query parameters of the
// /files/ listing route), and the conditional save that link updates use.
import { ApiError, explain, finish, readDocument, serverMessageOf } from './api.js';
import { apiUrl } from '../document/names.js';
import { authFetch } from './auth.js';
import { fileUrl, json, request } from './folder-api.js';

/** Said when the server answers the listing instead: it keeps no such index. */
export const NO_INDEX = 'This server does not index links and tags.';

const ask = async (query, what, { signal } = {}) => json(await request(fileUrl('') + '?' + query, { signal }), what);
const list = (v) => (Array.isArray(v) ? v : []);
const unsupported = () => new ApiError(NO_INDEX, { status: 200 });

/**
 * The links of document `name`: {name, outgoing: [{target, text, line,
 * kind ("wiki"/"markdown"), resolved}], backlinks: [{name, line, text}]}.
 */
export async function noteLinks(name, opts) {
  const body = await ask('links=' + encodeURIComponent(name), `read the links of "${name}"`, opts);
  if (!('backlinks' in body) && !('outgoing' in body)) throw unsupported();
  return { name: body.name ?? name, outgoing: list(body.outgoing), backlinks: list(body.backlinks) };
}

/** Every tag of the folder with the number of its uses: [{tag, count}], by tag. */
export async function noteTags(opts) {
  const body = await ask('tags', 'read the tags of the folder', opts);
  if (!('tags' in body)) throw unsupported();
  const tags = Array.isArray(body.tags)
    ? body.tags.map((t) => ({ tag: String(t.tag ?? t.name ?? ''), count: Number(t.count) || 0 }))
    : Object.entries(body.tags ?? {}).map(([tag, count]) => ({ tag, count: Number(count) || 0 }));
  return tags.filter((t) => t.tag !== '').sort((a, b) => (a.tag < b.tag ? -1 : a.tag > b.tag ? 1 : 0));
}

/** The documents using tag `tag`, with the lines: [{name, lines: [{line, text}]}]. */
export async function notesWithTag(tag, opts) {
  const body = await ask('tag=' + encodeURIComponent(tag), `read the notes tagged "${tag}"`, opts);
  const docs = body.documents ?? body.results;
  if (!Array.isArray(docs)) throw unsupported();
  return docs.map((d) => ({
    name: d.name,
    lines: list(d.lines ?? d.matches).map((l) => (typeof l === 'number' ? { line: l, text: '' } : { line: l.line, text: l.text ?? '' })),
  }));
}

/** The headings of document `name`: [{level, text, line}]. */
export async function noteHeadings(name, opts) {
  const body = await ask('headings=' + encodeURIComponent(name), `read the headings of "${name}"`, opts);
  if (!Array.isArray(body.headings)) throw unsupported();
  return body.headings;
}

/** The lower-case hex SHA-256 of `text` in UTF-8: the tag the server gives a document's content. */
export async function contentTag(text) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/**
 * Replaces document `name` with `text` only if it still holds `expected`:
 * read again right before the write, and the write made conditional on that
 * content (If-Match) for a server that checks it. "saved", or "changed"
 * (it holds something else now: nothing was written).
 */
export async function writeIfUnchanged(name, text, expected) {
  const current = await readDocument(name);
  if (current !== expected) return 'changed';
  let res;
  try {
    res = await authFetch(apiUrl(name), {
      method: 'PUT',
      body: text,
      cache: 'no-store',
      redirect: 'manual',
      headers: { 'Content-Type': 'text/markdown; charset=utf-8', 'If-Match': `"${await contentTag(expected)}"` },
    });
  } catch {
    throw new ApiError('The scribbet server cannot be reached. Is it still running?', { offline: true });
  }
  if (res.status === 412) {
    await finish(res);
    return 'changed';
  }
  if (res.status !== 200) {
    const message = await serverMessageOf(res);
    throw new ApiError(explain(res.status, true, message, name, 'save'), { status: res.status, serverMessage: message });
  }
  await finish(res);
  return 'saved';
}
