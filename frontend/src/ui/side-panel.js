// The panel beside the document with its two views, the folder's files and
// the search. On a wide window it stays open unless the person closes it
// (remembered); on a phone-width one it folds behind the bar's button and
// lies over the document while open.
const SHOWN_KEY = 'scribbet.sidebar';
const NARROW = '(max-width: 640px)';

/**
 * @param {object} els sidebar, toggle (the bar's button), close (the
 *   panel's own button, shown while it lies over the document), tabs
 *   ({files, search}: tab buttons) and panes ({files, search})
 */
export function createSidePanel(els, { storage = globalThis.localStorage, media = globalThis.matchMedia?.(NARROW) } = {}) {
  const { sidebar, toggle, close, tabs, panes } = els;
  const narrow = () => !!media?.matches;
  let wide;
  try {
    wide = storage?.getItem(SHOWN_KEY) !== 'hidden';
  } catch {
    wide = true;
  }
  let shownNarrow = false;

  const apply = () => {
    const shown = narrow() ? shownNarrow : wide;
    sidebar.hidden = !shown;
    sidebar.classList.toggle('overlay', narrow());
    toggle.setAttribute('aria-expanded', String(shown));
    document.body.classList.toggle('with-sidebar', shown && !narrow());
  };

  const setShown = (shown) => {
    if (narrow()) shownNarrow = shown;
    else {
      wide = shown;
      try {
        storage?.setItem(SHOWN_KEY, shown ? 'shown' : 'hidden');
      } catch {
        // a convenience only
      }
    }
    apply();
  };

  const select = (which) => {
    for (const k of ['files', 'search']) {
      tabs[k].setAttribute('aria-selected', String(k === which));
      tabs[k].tabIndex = k === which ? 0 : -1;
      panes[k].hidden = k !== which;
    }
  };

  toggle.addEventListener('click', () => setShown(sidebar.hidden));
  close?.addEventListener('click', () => {
    setShown(false);
    toggle.focus();
  });
  tabs.files.addEventListener('click', () => select('files'));
  tabs.search.addEventListener('click', () => select('search'));
  // Only the selected tab is in the Tab order; the arrows move between them.
  for (const [which, other] of [
    ['files', 'search'],
    ['search', 'files'],
  ]) {
    tabs[which].addEventListener('keydown', (e) => {
      const to = { ArrowLeft: other, ArrowRight: other, Home: 'files', End: 'search' }[e.key];
      if (!to || e.altKey || e.ctrlKey || e.metaKey) return;
      e.preventDefault();
      select(to);
      tabs[to].focus();
    });
  }
  sidebar.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && narrow()) {
      setShown(false);
      toggle.focus();
    }
  });
  // Over the document, a touch or click outside it folds it away.
  document.addEventListener('pointerdown', (e) => {
    if (narrow() && shownNarrow && !sidebar.contains(e.target) && !toggle.contains(e.target)) setShown(false);
  });
  media?.addEventListener?.('change', apply);
  apply();

  return {
    /** Opens the panel on `which` ("files" or "search"). */
    show(which) {
      select(which);
      setShown(true);
    },
    /** A document was chosen: on a phone the panel gets out of its way. */
    chosen() {
      if (narrow() && shownNarrow) setShown(false);
    },
    get shown() {
      return !sidebar.hidden;
    },
  };
}
