// The folder's index of links, tags and headings (query parameters of the
// /files/ listing route), and the conditional save that link updates use.
import { ApiError, readVersion, writeDocument } from './api.js';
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

/**
 * Replaces document `name` with `text` only if it still holds `expected`:
 * the write is made on condition of the version read (If-Match with its
 * tag), so a save made elsewhere in between is not written over. "saved",
 * or "changed" (it holds something else now: nothing was written).
 */
export async function writeIfUnchanged(name, text, expected) {
  const current = await readVersion(name);
  if (current?.text !== expected) return 'changed';
  try {
    await writeDocument(name, text, { ifMatch: current.etag });
  } catch (err) {
    if (err.status === 412) return 'changed';
    throw err;
  }
  return 'saved';
}
