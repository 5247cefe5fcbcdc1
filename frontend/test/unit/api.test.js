import { afterEach, describe, expect, test, vi } from 'vitest';
import { ApiError, createDocument, createDocumentApi, deleteDocument, readDocument, readVersion, writeDocument } from '../../src/server/api.js';

// Answers every request with one response, as the server would send it.
function answer(status, body = '', contentType = undefined) {
  const headers = contentType ? { 'Content-Type': contentType } : {};
  vi.stubGlobal('fetch', async () => new Response(status === 204 ? null : body, { status, headers }));
}
const json = (status, error) => answer(status, JSON.stringify({ error }) + '\n', 'application/json');

afterEach(() => vi.unstubAllGlobals());

const calls = {
  read: (name) => readDocument(name),
  create: (name) => createDocument(name, 'text'),
  save: (name) => writeDocument(name, 'text'),
  delete: (name) => deleteDocument(name),
};

async function failureOf(operation, name) {
  try {
    await calls[operation](name);
  } catch (err) {
    expect(err).toBeInstanceOf(ApiError);
    return err;
  }
  throw new Error('no failure');
}

describe('the document API tells its failures apart by status', () => {
  test.each([
    ['create', 'notes/a.md', () => json(500, 'failed to create file'), /the folder "notes" must exist/],
    ['save', 'a.md', () => json(500, 'failed to update file'), /the data directory must exist and be writable/],
    ['save', 'a.md', () => json(400, 'invalid request body'), /did not reach the server whole/],
    ['save', 'a.md', () => json(403, 'cross-origin request refused'), /refused to save "a.md" because the request came from another site/],
    ['delete', 'a.md', () => json(405, 'method not allowed'), /does not allow this operation on "a.md"/],
    ['save', 'a.md', () => json(503, 'server busy'), /^The server was too busy to save "a.md" just now\.$/],
    // An answer the editor has no words for keeps the server's.
    ['save', 'a.md', () => json(414, 'file name too long'), /^Could not save "a.md": the server answered 414: file name too long\.$/],
  ])('%s %s', async (operation, name, respond, message) => {
    respond();
    const err = await failureOf(operation, name);
    expect(err.fromApi).toBe(true);
    expect(err.message).toMatch(message);
  });

  test('a 503 says when to ask again (1 s when it does not say); no other answer does', async () => {
    const busy = (retryAfter) =>
      vi.stubGlobal('fetch', async () => new Response('{"error":"server busy"}\n', { status: 503, headers: { 'Content-Type': 'application/json', ...(retryAfter ? { 'Retry-After': retryAfter } : {}) } }));
    busy('7');
    expect((await failureOf('save', 'a.md')).retryAfter).toBe(7);
    busy(null);
    expect((await failureOf('save', 'a.md')).retryAfter).toBe(1);
    json(500, 'failed to update file');
    expect((await failureOf('save', 'a.md')).retryAfter).toBe(null);
  });
});

describe("answers that are not the API's own", () => {
  test.each([
    // The static file server's 404: no API here.
    ['read', () => answer(404, '404 page not found\n', 'text/plain; charset=utf-8'), /has no document API at this address/],
    // JSON text without the API's content type is not the API's.
    ['delete', () => answer(404, '{"error":"file not found"}\n', 'text/plain'), /has no document API at this address/],
    // The Host check's refusal, in plain text.
    ['save', () => answer(403, 'Forbidden host\n', 'text/plain; charset=utf-8'), /^Could not save "a.md": the server answered 403: Forbidden host\.$/],
    ['create', () => answer(400, 'malformed Host header', 'text/plain'), /answered 400: malformed Host header/],
  ])('%s', async (operation, respond, message) => {
    respond();
    const err = await failureOf(operation, 'a.md');
    expect(err.fromApi).toBe(false);
    expect(err.message).toMatch(message);
  });
});

describe('a missing document is no failure', () => {
  test("read gives null and delete false on the API's own 404", async () => {
    json(404, 'file not found');
    expect(await readDocument('a.md')).toBeNull();
    expect(await deleteDocument('a.md')).toBe(false);
  });

  test('success answers', async () => {
    answer(200, 'text', 'text/plain');
    expect(await readDocument('a.md')).toBe('text');
    answer(204);
    expect(await deleteDocument('a.md')).toBe(true);
    answer(201);
    await expect(createDocument('a.md', 'x')).resolves.toEqual({ etag: null });
  });
});

describe('conditional writes', () => {
  const TAG = '"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"';
  // Records each request's method and condition headers, and answers it with `respond(init)`.
  function server(respond) {
    const seen = [];
    vi.stubGlobal('fetch', async (url, init) => {
      const h = init.headers ?? {};
      seen.push([init.method, h['If-Match'] ?? null, h['If-None-Match'] ?? null]);
      return respond(init);
    });
    return seen;
  }
  const tagged = (status, body = null) => new Response(body, { status, headers: { ETag: TAG } });
  const refused = (error) => new Response(JSON.stringify({ error }) + '\n', { status: 412, headers: { 'Content-Type': 'application/json' } });

  test('each write sends the condition asked for, and gives the tag of what it wrote', async () => {
    const seen = server((init) => tagged(init.method === 'POST' ? 201 : init.method === 'DELETE' ? 204 : 200));
    expect(await readVersion('a.md')).toEqual({ text: '', etag: TAG });
    expect(await writeDocument('a.md', 'x', { ifMatch: TAG })).toEqual({ etag: TAG });
    expect(await writeDocument('a.md', 'x', { create: true })).toEqual({ etag: TAG });
    expect(await createDocument('a.md', 'x', { create: true })).toEqual({ etag: TAG });
    expect(await writeDocument('a.md', 'x')).toEqual({ etag: TAG });
    expect(await deleteDocument('a.md', { ifMatch: TAG })).toBe(true);
    expect(seen).toEqual([
      ['GET', null, null],
      ['PUT', TAG, null],
      ['PUT', null, '*'],
      ['POST', null, '*'],
      ['PUT', null, null],
      ['DELETE', TAG, null],
    ]);
  });

  test.each([
    ['save', () => writeDocument('a.md', 'x', { ifMatch: TAG }), 'precondition failed', /"a.md" was changed elsewhere since it was read here, so nothing was written/],
    ['create', () => createDocument('a.md', 'x', { create: true }), 'file already exists', /"a.md" already exists, so nothing was written/],
    ['delete', () => deleteDocument('a.md', { ifMatch: TAG }), 'precondition failed', /"a.md" was changed elsewhere/],
  ])('a condition not met (%s) is a 412 failure', async (_, call, error, message) => {
    server(() => refused(error));
    const err = await call().catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(err.status).toBe(412);
    expect(err.message).toMatch(message);
  });

  test('the page learns from the answers that the server tags its documents', async () => {
    let tag = null;
    server(() => new Response('text', { status: 200, headers: tag ? { ETag: tag } : {} }));
    const api = createDocumentApi();
    await api.readVersion('a.md');
    expect(api.tags).toBe(false);
    tag = TAG;
    expect(await api.readDocument('a.md')).toBe('text');
    expect(api.tags).toBe(true);
  });
});
