// The four document operations of the server, and what their failures mean
// in words a person understands.
import { apiUrl, folderOf } from '../document/names.js';
import { authFetch } from './auth.js';

/**
 * A failed request. `offline` is true when the server could not be reached;
 * `fromApi` when the answer is the document API's own JSON error (rather
 * than one of the HTTP server's or another route's), whose text is then
 * `serverMessage`. `detail` is the JSON error's "detail", where the server
 * says in words what is wrong and what to do. `retryAfter` is set when the
 * server was only too busy (503): the seconds after which to ask again.
 */
export class ApiError extends Error {
  constructor(message, { status = 0, serverMessage = '', offline = false, fromApi = false, detail = '', retryAfter = null } = {}) {
    super(message);
    this.status = status;
    this.serverMessage = serverMessage;
    this.offline = offline;
    this.fromApi = fromApi;
    /** The server's own sentence on what is wrong and what to do, or "". */
    this.detail = detail;
    this.retryAfter = retryAfter;
  }
}

// The seconds of a 503's Retry-After (1 when it gives none it can be read
// by); null for any other answer.
function retryAfterOf(res) {
  if (res.status !== 503) return null;
  const value = (res.headers.get('Retry-After') ?? '').trim();
  return /^\d+$/.test(value) ? Number(value) : 1;
}

async function send(method, name, { body, headers = {}, signal } = {}) {
  let res;
  try {
    res = await authFetch(apiUrl(name), {
      method,
      body,
      cache: 'no-store',
      redirect: 'manual',
      signal,
      headers: body === undefined ? headers : { 'Content-Type': 'text/markdown; charset=utf-8', ...headers },
    });
  } catch (err) {
    if (err?.name === 'AbortError') throw err;
    throw new ApiError('The scribbet server cannot be reached. Is it still running?', { offline: true });
  }
  return res;
}

/** The message of an error answer: its JSON "error", else the start of its text. */
export async function serverMessageOf(res) {
  return (await serverAnswerOf(res)).message;
}

/**
 * What an error answer says: {message, detail}, the JSON "error" and
 * "detail" (the server's sentence for a person, "" without one), else the
 * start of its text.
 */
export async function serverAnswerOf(res) {
  const text = await res.text().catch(() => '');
  try {
    const body = JSON.parse(text);
    return { message: body.error ?? '', detail: typeof body.detail === 'string' ? body.detail : '' };
  } catch {
    return { message: text.trim().slice(0, 200), detail: '' };
  }
}

// The message of the document API's JSON error body ({"error": "..."}, sent
// as application/json), or null when the answer is no such body.
function apiErrorMessage(res, text) {
  if (!(res.headers.get('Content-Type') ?? '').startsWith('application/json')) return null;
  try {
    const body = JSON.parse(text);
    return typeof body?.error === 'string' ? body.error : null;
  } catch {
    return null;
  }
}

async function failure(res, name, operation) {
  if (res.type === 'opaqueredirect') {
    return new ApiError(`The server sent the request for "${name}" elsewhere; the name may not be in its plain form.`, {
      status: 301,
    });
  }
  const text = await res.text().catch(() => '');
  const message = apiErrorMessage(res, text);
  const fromApi = message !== null;
  const serverMessage = fromApi ? message : text.trim().slice(0, 200);
  return new ApiError(explain(res.status, fromApi, serverMessage, name, operation), {
    status: res.status,
    serverMessage,
    fromApi,
    retryAfter: retryAfterOf(res),
  });
}

/**
 * A sentence for a failed operation ("read", "create", "save", "delete") on
 * name. The document API's own answers are told apart by their status; any
 * other answer (the HTTP server's, or another route's) is given as it came.
 */
export function explain(status, fromApi, serverMessage, name, operation) {
  if (fromApi) {
    const folder = folderOf(name);
    switch (status) {
      case 500:
        return folder
          ? `Could not ${operation} "${name}": the folder "${folder}" must exist in the data directory (scribbet never creates folders), and be writable.`
          : `Could not ${operation} "${name}": the data directory must exist and be writable, and "${name}" must not be a folder.`;
      case 400:
        return `The text of "${name}" did not reach the server whole, so nothing was written. Try again.`;
      case 404:
        return `There is no document named "${name}".`;
      case 403:
        return `The server refused to ${operation} "${name}" because the request came from another site. If you reach scribbet through a proxy, check that the proxy passes on the Host the browser asked for (nginx: proxy_set_header Host $host; Caddy does), or list the proxy in SCRIBBET_TRUST_PROXY.`;
      case 405:
        return `The server does not allow this operation on "${name}".`;
      case 503:
        return `The server was too busy to ${operation} "${name}" just now.`;
      case 412:
        return operation === 'create'
          ? `"${name}" already exists, so nothing was written.`
          : `"${name}" was changed elsewhere since it was read here, so nothing was written.`;
    }
  } else if (status === 404) {
    return `The server has no document API at this address (it answered ${status} for "${name}").`;
  }
  const detail = serverMessage ? `: ${serverMessage}` : '';
  return `Could not ${operation} "${name}": the server answered ${status}${detail}.`;
}

/**
 * The text of a document's bytes. A byte order mark is kept (it is written
 * back as it was); bytes that are not UTF-8 are refused, because saving
 * them as text would change them.
 */
export async function decodeDocument(res, name) {
  const bytes = await res.arrayBuffer();
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    throw new ApiError(
      `"${name}" is not UTF-8 text. scribbet edits UTF-8 Markdown only, and does not open it so that its bytes stay as they are.`,
      { status: 200, serverMessage: 'not utf-8' },
    );
  }
}

/** The document's text and tag from a 200 answer: {text, etag} (etag null from a server that sends none). */
export async function decodeVersion(res, name) {
  return { text: await decodeDocument(res, name), etag: res.headers.get('ETag') };
}

/**
 * The document as the server holds it now: {text, etag}, or null when
 * there is no such document. `etag` is the server's tag of those bytes,
 * null from a server that sends none.
 */
export async function readVersion(name, { signal } = {}) {
  const res = await send('GET', name, { signal });
  if (res.status === 200) return await decodeVersion(res, name);
  const err = await failure(res, name, 'read');
  if (res.status === 404 && err.fromApi) return null;
  throw err;
}

/** The document's text, or null when there is no such document. */
export async function readDocument(name, opts) {
  return (await readVersion(name, opts))?.text ?? null;
}

/**
 * Reads an answer whose body is not wanted to its end: an answer dropped
 * unread is cancelled, which the browser reports as a failed request
 * (net::ERR_ABORTED) although the server did what was asked.
 */
export const finish = (res) => res.arrayBuffer().catch(() => {});

/**
 * The headers of a write's condition: `ifMatch` (a tag) replaces or deletes
 * only the document holding that tag; `create` makes only a new document.
 * A condition not met is answered 412 with nothing written.
 */
function conditionHeaders({ ifMatch = null, create = false } = {}) {
  if (create) return { 'If-None-Match': '*' };
  return ifMatch ? { 'If-Match': ifMatch } : {};
}

/**
 * Creates or wholly replaces the document (POST); with `create`, only
 * creates it (a name taken is a 412 ApiError). Gives {etag}, the new
 * document's tag when the server sent one.
 */
export async function createDocument(name, text, { create = false, signal } = {}) {
  const res = await send('POST', name, { body: text, headers: conditionHeaders({ create }), signal });
  if (res.status !== 201) throw await failure(res, name, 'create');
  await finish(res);
  return { etag: res.headers.get('ETag') };
}

/**
 * Writes the document (PUT): with `ifMatch` only over the version holding
 * that tag, with `create` only where there is none; a condition not met is
 * a 412 ApiError with nothing written. Gives {etag} as createDocument.
 */
export async function writeDocument(name, text, { ifMatch = null, create = false, signal } = {}) {
  const res = await send('PUT', name, { body: text, headers: conditionHeaders({ ifMatch, create }), signal });
  if (res.status !== 200 && res.status !== 201) throw await failure(res, name, create ? 'create' : 'save');
  await finish(res);
  return { etag: res.headers.get('ETag') };
}

/**
 * Deletes the document, with `ifMatch` only the version holding that tag
 * (else a 412 ApiError); false when it was already gone.
 */
export async function deleteDocument(name, { ifMatch = null, signal } = {}) {
  const res = await send('DELETE', name, { headers: conditionHeaders({ ifMatch }), signal });
  if (res.status === 204) {
    await finish(res);
    return true;
  }
  const err = await failure(res, name, 'delete');
  if (res.status === 404 && err.fromApi) return false;
  throw err;
}

/**
 * The document operations for one page, learning from the answers whether
 * the server tags its documents: `tags` turns true at the first tag seen.
 * A server that tags documents honours the conditions above, so no write
 * needs the document read before it; one that does not ignores them.
 */
export function createDocumentApi() {
  let tags = false;
  const learn = (version) => {
    if (version?.etag) tags = true;
    return version;
  };
  return {
    get tags() {
      return tags;
    },
    async decodeVersion(res, name) {
      return learn(await decodeVersion(res, name));
    },
    async readVersion(name, opts) {
      return learn(await readVersion(name, opts));
    },
    async readDocument(name, opts) {
      return learn(await readVersion(name, opts))?.text ?? null;
    },
    async createDocument(name, text, opts) {
      return learn(await createDocument(name, text, opts));
    },
    async writeDocument(name, text, opts) {
      return learn(await writeDocument(name, text, opts));
    },
    deleteDocument,
  };
}
