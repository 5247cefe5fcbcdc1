// The offline shell's service worker (sw.js, written by the build) keeps the
// editor's files in this browser, so that a reload while the server is away
// still opens the editor. Only the built editor has one.

/** Registers the shell's worker; without one the editor works the same, online only. */
export function registerShell(nav = typeof navigator === 'undefined' ? null : navigator) {
  if (!import.meta.env.PROD || !nav?.serviceWorker) return;
  nav.serviceWorker.register('./sw.js').catch((err) => console.warn('The offline shell is not available:', err.message));
}
