import { describe, expect, test } from 'vitest';
import { createSidePanel } from '../../src/ui/side-panel.js';

describe('the side panel', () => {
  function panel() {
    const el = (tag, id) => Object.assign(document.createElement(tag), id ? { id } : {});
    const els = {
      sidebar: el('aside', 'sidebar'),
      toggle: el('button'),
      tabs: { files: el('button', 'tab-files'), search: el('button', 'tab-search') },
      panes: { files: el('section'), search: el('section') },
    };
    els.sidebar.append(els.tabs.files, els.tabs.search, els.panes.files, els.panes.search);
    document.body.replaceChildren(els.toggle, els.sidebar);
    const storage = new Map();
    const api = createSidePanel(els, {
      storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => storage.set(k, v) },
      media: { matches: false },
    });
    const key = (tab, k) => tab.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
    return { els, api, key };
  }

  test('the arrows and Home/End move between the tabs, which only the selected one is in the Tab order', () => {
    const { els, api, key } = panel();
    const { files, search } = els.tabs;
    api.show('files');
    expect([files.tabIndex, search.tabIndex]).toEqual([0, -1]);
    for (const [from, k, to] of [
      [files, 'ArrowRight', 'search'],
      [search, 'ArrowRight', 'files'],
      [files, 'ArrowLeft', 'search'],
      [search, 'Home', 'files'],
      [files, 'End', 'search'],
    ]) {
      key(from, k);
      expect(document.activeElement).toBe(els.tabs[to]);
      expect(els.tabs[to].getAttribute('aria-selected')).toBe('true');
      expect(els.panes[to].hidden).toBe(false);
      expect(els.panes[to === 'files' ? 'search' : 'files'].hidden).toBe(true);
      expect(els.tabs[to].tabIndex).toBe(0);
    }
    // Other keys are left to the page.
    const ev = new KeyboardEvent('keydown', { key: 'a', bubbles: true, cancelable: true });
    search.dispatchEvent(ev);
    expect(ev.defaultPrevented).toBe(false);
  });
});
