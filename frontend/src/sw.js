// The editor's offline shell: a service worker that keeps the editor's own
// files, so that the page opens while the server is away. The build writes
// `SHELL` ahead of this file: {version, files}, the files as paths relative
// to the worker's scope, "./" (the page) first.
//
// - The page is asked of the server first and taken from the cache only when
//   the server cannot be reached, so a running server always gives its own
//   editor, never an older one kept here.
// - The other files of the editor (their names hold their content's hash)
//   come from the cache, else from the server. Those a note loads only when
//   it needs them (`SHELL.lazy`: a highlighter, a typesetter, fonts) are
//   kept once they have come from the server, not at install.
// - Everything else goes to the server as if there were no worker: documents
//   (/api/), the folder's files (/files/), other methods, other sites.
// A new build is a new worker: it takes over at once and drops the old files.
/* global SHELL */
const PREFIX = 'scribbet-shell-';
const CACHE = PREFIX + SHELL.version;

/** How `request` is answered: "page", "file", "lazy", or null (by the server alone). */
function strategy(request, scope) {
  if (request.method !== 'GET') return null;
  const url = new URL(request.url);
  const root = new URL(scope);
  if (url.origin !== root.origin || !url.pathname.startsWith(root.pathname)) return null;
  const path = url.pathname.slice(root.pathname.length);
  if (path.startsWith('api/') || path.startsWith('files/') || path.startsWith('auth/')) return null;
  if (request.mode === 'navigate') return path === '' || path === 'index.html' ? 'page' : null;
  if (SHELL.files.includes(path)) return 'file';
  return SHELL.lazy?.includes(path) ? 'lazy' : null;
}

self.addEventListener('install', (event) => {
  const scope = self.registration.scope;
  event.waitUntil(
    caches
      .open(CACHE)
      // Past the browser's HTTP cache, which may hold an older build.
      .then((cache) => cache.addAll(SHELL.files.map((f) => new Request(new URL(f, scope).href, { cache: 'no-cache' }))))
      .then(() => self.skipWaiting()),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((keys) => Promise.all(keys.filter((k) => k.startsWith(PREFIX) && k !== CACHE).map((k) => caches.delete(k))))
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('fetch', (event) => {
  const scope = self.registration.scope;
  const how = strategy(event.request, scope);
  if (how === 'page') {
    event.respondWith(
      fetch(event.request).catch((err) =>
        caches.match(new URL('./', scope).href, { cacheName: CACHE }).then((page) => page || Promise.reject(err)),
      ),
    );
  } else if (how === 'file') {
    event.respondWith(caches.match(event.request, { cacheName: CACHE }).then((hit) => hit || fetch(event.request)));
  } else if (how === 'lazy') {
    event.respondWith(
      caches.match(event.request, { cacheName: CACHE }).then(
        (hit) =>
          hit ||
          fetch(event.request).then((res) => {
            if (res.ok) {
              const copy = res.clone();
              const kept = caches.open(CACHE).then((cache) => cache.put(event.request, copy));
              if (event.waitUntil) event.waitUntil(kept);
            }
            return res;
          }),
      ),
    );
  }
});
