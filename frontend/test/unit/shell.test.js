// @vitest-environment node
import fs from 'node:fs';
import { describe, expect, test, vi } from 'vitest';
import { shellManifest } from '../../shell-plugin.js';

const SOURCE = fs.readFileSync(new URL('../../src/sw.js', import.meta.url), 'utf8');
const SCOPE = 'http://127.0.0.1:8080/';
const SHELL = { version: 'v2', files: ['./', 'assets/index-abc.js', 'assets/index-def.css'], lazy: ['assets/katex-123.js'] };

/**
 * The worker in a stand-in for its global scope: `server` answers the
 * network (url -> body; `server.down` makes every request fail), `store`
 * holds the caches (name -> Map of url -> body).
 */
function worker({ store = new Map() } = {}) {
  const server = { down: false, pages: new Map(), asked: [] };
  const listeners = {};
  const network = async (req) => {
    const url = typeof req === 'string' ? req : req.url;
    server.asked.push(url);
    if (server.down) throw new TypeError('Failed to fetch');
    const body = server.pages.get(url);
    if (typeof body === 'function') return body();
    return body === undefined ? new Response('404 page not found\n', { status: 404 }) : new Response(body);
  };
  const caches = {
    async open(name) {
      if (!store.has(name)) store.set(name, new Map());
      const entries = store.get(name);
      return {
        async put(req, res) {
          entries.set(req.url, await res.text());
        },
        async addAll(requests) {
          for (const r of requests) {
            expect(r.cache).toBe('no-cache');
            const res = await network(r);
            if (!res.ok) throw new TypeError(`${r.url} answered ${res.status}`);
            entries.set(r.url, await res.text());
          }
        },
      };
    },
    keys: async () => [...store.keys()],
    delete: async (name) => store.delete(name),
    async match(req, { cacheName } = {}) {
      const body = store.get(cacheName)?.get(typeof req === 'string' ? req : req.url);
      return body === undefined ? undefined : new Response(body);
    },
  };
  const self = {
    registration: { scope: SCOPE },
    addEventListener: (type, fn) => (listeners[type] = fn),
    skipWaiting: vi.fn(async () => {}),
    clients: { claim: vi.fn(async () => {}) },
  };
  new Function('self', 'caches', 'fetch', `const SHELL = ${JSON.stringify(SHELL)};\n${SOURCE}`)(self, caches, network);

  const lifecycle = async (type) => {
    let done;
    listeners[type]({ waitUntil: (p) => (done = p) });
    await done;
  };
  /** What the page gets for `request`: the body, or "network" when the worker let it through. */
  const ask = async (path, { method = 'GET', mode = 'cors' } = {}) => {
    const request = { url: new URL(path, SCOPE).href, method, mode };
    let answer = null;
    listeners.fetch({ request, respondWith: (p) => (answer = p) });
    if (!answer) return 'network';
    return (await answer).text();
  };
  return { server, store, self, ask, install: () => lifecycle('install'), activate: () => lifecycle('activate') };
}

async function installed() {
  const w = worker({ store: new Map([['scribbet-shell-v1', new Map()], ['someone-else', new Map()]]) });
  w.server.pages.set(SCOPE, 'page v2');
  w.server.pages.set(SCOPE + 'assets/index-abc.js', 'script v2');
  w.server.pages.set(SCOPE + 'assets/index-def.css', 'style v2');
  await w.install();
  await w.activate();
  w.server.asked.length = 0;
  return w;
}

describe('the offline shell worker', () => {
  test('installing keeps every file of the build and takes over at once; the old build’s files go', async () => {
    const w = await installed();
    expect([...w.store.get('scribbet-shell-v2').keys()]).toEqual([SCOPE, SCOPE + 'assets/index-abc.js', SCOPE + 'assets/index-def.css']);
    expect([...w.store.keys()].sort()).toEqual(['scribbet-shell-v2', 'someone-else']);
    expect(w.self.skipWaiting).toHaveBeenCalled();
    expect(w.self.clients.claim).toHaveBeenCalled();
  });

  test.each([
    // [what, path, options, answer with the server up, answer with it down]
    ['the page', '', { mode: 'navigate' }, 'page v3', 'page v2'],
    ['the page by its file name', 'index.html', { mode: 'navigate' }, 'page v3', 'page v2'],
    ['a file of the build', 'assets/index-abc.js', {}, 'script v2', 'script v2'],
    ['a file of another build', 'assets/index-new.js', {}, 'network', 'network'],
    ['a document', 'api/plan.md', {}, 'network', 'network'],
    ['a document opened as a page', 'api/plan.md', { mode: 'navigate' }, 'network', 'network'],
    ['a file of the folder', 'files/picture.png', {}, 'network', 'network'],
    ['a save', 'api/plan.md', { method: 'PUT' }, 'network', 'network'],
    ['another site', 'https://elsewhere.example/assets/index-abc.js', {}, 'network', 'network'],
  ])('%s', async (_, path, options, up, down) => {
    const w = await installed();
    // A newer build on the server.
    w.server.pages.set(SCOPE, 'page v3');
    w.server.pages.set(SCOPE + 'index.html', 'page v3');
    expect(await w.ask(path, options)).toBe(up);
    w.server.down = true;
    expect(await w.ask(path, options)).toBe(down);
  });

  test('the files of the build are not asked of the server; the page always is', async () => {
    const w = await installed();
    await w.ask('assets/index-abc.js');
    await w.ask('', { mode: 'navigate' });
    expect(w.server.asked).toEqual([SCOPE]);
  });

  // A proxy or the server that asks for a sign-in (401), or refuses this
  // client (403), is shown as it answered: never the kept page, which would
  // ask again and be refused again.
  test.each([
    [401, 'sign in first'],
    [403, '403 Forbidden: this scribbet has no password'],
  ])('the page answered %i is passed on as it came', async (status, text) => {
    const w = await installed();
    w.server.pages.set(SCOPE, () => new Response(text, { status }));
    w.server.pages.set(SCOPE + 'auth/session', () => new Response('{}', { status: 401 }));
    expect(await w.ask('', { mode: 'navigate' })).toBe(text);
    expect(await w.ask('auth/session')).toBe('network');
    expect(await w.ask('auth/sign-in', { method: 'POST' })).toBe('network');
  });

  test('a file loaded only when a note needs it is not kept at install, but once it has come from the server', async () => {
    const w = await installed();
    expect(w.store.get('scribbet-shell-v2').has(SCOPE + 'assets/katex-123.js')).toBe(false);
    w.server.pages.set(SCOPE + 'assets/katex-123.js', 'katex');
    expect(await w.ask('assets/katex-123.js')).toBe('katex');
    await new Promise((r) => setTimeout(r, 0));
    w.server.down = true;
    expect(await w.ask('assets/katex-123.js')).toBe('katex');
  });

  test('with the server down and no page kept, the page fails as it would without the worker', async () => {
    const w = worker();
    w.server.down = true;
    await expect(w.ask('', { mode: 'navigate' })).rejects.toThrow('Failed to fetch');
  });
});

describe('the shell manifest', () => {
  const bundle = (js) => ({
    'index.html': { type: 'asset', source: '<html>' },
    'assets/index-abc.js': { type: 'chunk', code: js, isEntry: true, imports: ['assets/shared-1.js'], dynamicImports: ['assets/katex-2.js'] },
    'assets/shared-1.js': { type: 'chunk', code: 's', imports: [] },
    'assets/katex-2.js': { type: 'chunk', code: 'k', isDynamicEntry: true, imports: ['assets/shared-1.js'] },
    'assets/KaTeX_Main-Regular-3.woff2': { type: 'asset', source: 'f' },
    'assets/index-abc.js.map': { type: 'asset', source: '{}' },
    'assets/index-def.css': { type: 'asset', source: 'body{}' },
  });

  test('lists the page and the built files, those loaded on demand apart, and its version follows their content', () => {
    const a = shellManifest(bundle('one'));
    expect(a.files).toEqual(['./', 'assets/index-abc.js', 'assets/index-def.css', 'assets/shared-1.js']);
    expect(a.lazy).toEqual(['assets/KaTeX_Main-Regular-3.woff2', 'assets/katex-2.js']);
    expect(shellManifest(bundle('one')).version).toBe(a.version);
    expect(shellManifest(bundle('two')).version).not.toBe(a.version);
  });
});
