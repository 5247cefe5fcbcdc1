import { afterEach, describe, expect, test, vi } from 'vitest';
import { ApiError, createDocument, deleteDocument, readDocument, writeDocument } from '../../src/server/api.js';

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
    // An answer the editor has no words for keeps the server's.
    ['save', 'a.md', () => json(503, 'server busy'), /^Could not save "a.md": the server answered 503: server busy\.$/],
  ])('%s %s', async (operation, name, respond, message) => {
    respond();
    const err = await failureOf(operation, name);
    expect(err.fromApi).toBe(true);
    expect(err.message).toMatch(message);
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
    await expect(createDocument('a.md', 'x')).resolves.toBeUndefined();
  });
});
