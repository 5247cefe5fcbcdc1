// The notes folder's routes under /files/: the listing, the search, a file's
// validator (the cheap check for a change on disk) and storing an attachment.
import { ApiError, finish, serverAnswerOf } from './api.js';
import { authFetch } from './auth.js';

/**
 * The URL of a file of the folder, each segment percent-encoded; relative to
 * the page, like every URL of the editor, so that it works at a proxy's
 * sub-path too.
 */
export function fileUrl(name) {
  return 'files/' + name.split('/').map(encodeURIComponent).join('/');
}

const unreachable = () => new ApiError('The scribbet server cannot be reached. Is it still running?', { offline: true });

export async function request(url, init = {}) {
  try {
    return await authFetch(url, { cache: 'no-store', redirect: 'manual', ...init });
  } catch (err) {
    if (err?.name === 'AbortError') throw err;
    throw unreachable();
  }
}

async function refusal(res, what) {
  const { message: serverMessage, detail } = await serverAnswerOf(res);
  if (res.status === 404 && !serverMessage) {
    return new ApiError('This server does not show the notes folder (its /files/ routes answered 404).', { status: 404 });
  }
  // The server's own words, where it says what is wrong and what to do.
  if (detail) return new ApiError(detail, { status: res.status, serverMessage, detail });
  const said = serverMessage ? `: ${serverMessage}` : '';
  return new ApiError(`Could not ${what}: the server answered ${res.status}${said}.`, { status: res.status, serverMessage });
}

export async function json(res, what) {
  if (res.status !== 200) throw await refusal(res, what);
  try {
    return await res.json();
  } catch {
    throw new ApiError(`Could not ${what}: the answer was not JSON.`, { status: res.status });
  }
}

/**
 * The folder's files: {files: [{name, size, modified, document}], truncated},
 * sorted by name.
 */
export async function listFolder({ signal } = {}) {
  const body = await json(await request('files/', { signal }), 'list the notes folder');
  return { files: Array.isArray(body.files) ? body.files : [], truncated: !!body.truncated };
}

/**
 * The documents holding `query` (case-insensitive): {query, results: [{name,
 * matches: [{line, text, hits}]}], truncated}: `hits` are the [start, end)
 * pairs of the text the server matched, in UTF-16 code units of `text`.
 * `signal` aborts it.
 */
export async function searchFolder(query, { signal } = {}) {
  const body = await json(await request('files/?q=' + encodeURIComponent(query), { signal }), 'search the notes folder');
  return { query: body.query ?? query, results: Array.isArray(body.results) ? body.results : [], truncated: !!body.truncated };
}

/**
 * What the server says of file `name` without its content: {status, etag}.
 * `etag` is null while the file is settling (changed moments ago), when no
 * validator could tell a second change from the first.
 */
export async function probeFile(name, { signal } = {}) {
  const res = await request(fileUrl(name), { method: 'HEAD', signal });
  await finish(res);
  return { status: res.status, etag: res.headers.get('ETag') };
}

/**
 * Stores `body` as file `name`, asking the server not to replace a file of
 * that name: "created", "taken" (refused: the name was taken meanwhile), or
 * "replaced" (a server that does not honour the condition replaced a file
 * that appeared after the caller checked the name).
 */
export async function storeNewFile(name, body) {
  const res = await request(fileUrl(name), {
    method: 'PUT',
    body,
    headers: { 'Content-Type': body.type || 'application/octet-stream', 'If-None-Match': '*' },
  });
  const result = { 201: 'created', 412: 'taken', 200: 'replaced' }[res.status];
  if (!result) throw await refusal(res, `store "${name}"`);
  await finish(res);
  return result;
}
