// The offline shell's service worker (sw.js, written by the build) keeps the
// editor's files in this browser, so that a reload while the server is away
// still opens the editor. Only the built editor has one.

/**
 * Registers the shell's worker once the page has loaded (its install then
 * takes nothing from the first paint); without one the editor works the
 * same, online only.
 */
export function registerShell(win = typeof window === 'undefined' ? null : window) {
  const container = win?.navigator?.serviceWorker;
  if (!import.meta.env.PROD || !container) return;
  const register = () =>
    container.register('./sw.js').catch((err) => console.warn('The offline shell is not available:', err.message));
  if (win.document.readyState === 'complete') register();
  else win.addEventListener('load', register, { once: true });
}
