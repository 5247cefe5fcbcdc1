// A panel beside the document with its views in tabs: the folder's files
// and the search on one side, the note's outline, links and tags on the
// other. On a wide window it stays open unless the person closes it
// (remembered); on a phone-width one it folds behind the bar's button and
// lies over the document while open.
const SHOWN_KEY = 'scribbet.sidebar';
const NARROW = '(max-width: 640px)';

/**
 * @param {object} els sidebar, toggle (the bar's button), close (the
 *   panel's own button, shown while it lies over the document), tabs
 *   ({files, search}: tab buttons, in their order) and panes (the same keys)
 * @param {object} [o] `shownKey`: where the wide window's choice is kept;
 *   `bodyClass`: the page's class while it stands beside the document;
 *   `onShow(which)`: view `which` came into sight
 */
export function createSidePanel(
  els,
  {
    storage = globalThis.localStorage,
    media = globalThis.matchMedia?.(NARROW),
    shownKey = SHOWN_KEY,
    bodyClass = 'with-sidebar',
    onShow = () => {},
  } = {},
) {
  const { sidebar, toggle, close, tabs, panes } = els;
  const keys = Object.keys(tabs);
  const narrow = () => !!media?.matches;
  let wide;
  try {
    wide = storage?.getItem(shownKey) !== 'hidden';
  } catch {
    wide = true;
  }
  let shownNarrow = false;
  let selected = keys[0];

  const apply = () => {
    const shown = narrow() ? shownNarrow : wide;
    sidebar.hidden = !shown;
    sidebar.classList.toggle('overlay', narrow());
    toggle.setAttribute('aria-expanded', String(shown));
    document.body.classList.toggle(bodyClass, shown && !narrow());
    if (shown) onShow(selected);
  };

  const setShown = (shown) => {
    if (narrow()) shownNarrow = shown;
    else {
      wide = shown;
      try {
        storage?.setItem(shownKey, shown ? 'shown' : 'hidden');
      } catch {
        // a convenience only
      }
    }
    apply();
  };

  const select = (which) => {
    selected = which;
    for (const k of keys) {
      tabs[k].setAttribute('aria-selected', String(k === which));
      tabs[k].tabIndex = k === which ? 0 : -1;
      panes[k].hidden = k !== which;
    }
    if (!sidebar.hidden) onShow(which);
  };

  toggle.addEventListener('click', () => {
    const opening = sidebar.hidden;
    setShown(opening);
    // Lying over the document, the panel takes the focus, so that the keys
    // (Escape among them) act on what is in front.
    if (opening && narrow()) tabs[selected].focus();
  });
  close?.addEventListener('click', () => {
    setShown(false);
    toggle.focus();
  });
  // Only the selected tab is in the Tab order; the arrows move between them.
  keys.forEach((which, i) => {
    tabs[which].addEventListener('click', () => select(which));
    tabs[which].addEventListener('keydown', (e) => {
      const step = (d) => keys[(i + d + keys.length) % keys.length];
      const to = { ArrowLeft: step(-1), ArrowRight: step(1), Home: keys[0], End: keys[keys.length - 1] }[e.key];
      if (!to || e.altKey || e.ctrlKey || e.metaKey) return;
      e.preventDefault();
      select(to);
      tabs[to].focus();
    });
  });
  // Escape folds the panel lying over the document wherever the focus is,
  // except in a dialog, whose own Escape closes only it.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || e.defaultPrevented || !narrow() || !shownNarrow) return;
    if (e.target instanceof Element && e.target.closest('dialog')) return;
    const inside = sidebar.contains(document.activeElement);
    setShown(false);
    if (inside || document.activeElement === toggle) toggle.focus();
  });
  // Over the document, a touch or click outside it folds it away.
  document.addEventListener('pointerdown', (e) => {
    if (narrow() && shownNarrow && !sidebar.contains(e.target) && !toggle.contains(e.target)) setShown(false);
  });
  media?.addEventListener?.('change', apply);
  apply();

  return {
    /** Opens the panel on `which` (a key of `tabs`). */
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
    /** The key of the tab shown. */
    get selected() {
      return selected;
    },
  };
}
