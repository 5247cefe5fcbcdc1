// What the browser tests share: one server and one Chromium for a test file,
// a fresh page for each test (which fails the test on any uncaught page
// error), and helpers that act on the page and the data directory as a
// person and the disk would.
import fs from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, expect } from 'vitest';
import { launchChromium } from './browser.js';
import { startServer } from './server.js';

export const WAIT = { timeout: 20_000, interval: 100 };

export const hashOf = (name) => '#/' + name.split('/').map(encodeURIComponent).join('/');

/**
 * Registers the hooks of a test file and gives {server, browser, page,
 * problems} (set once the hooks ran) with the helpers below.
 */
export function editorHarness() {
  const h = {
    server: null,
    browser: null,
    page: null,
    problems: [],
    WAIT,
    hashOf,
    file: (name) => path.join(h.server.dataDir, name),
    readFile: (name) => (fs.existsSync(h.file(name)) ? fs.readFileSync(h.file(name), 'utf8') : null),
    writeFile: (name, text) => fs.writeFileSync(h.file(name), text),
    /** The names in the data directory (or one of its folders), sorted. */
    files: (dir = '') => fs.readdirSync(h.file(dir)).sort(),
    status: () => h.page.locator('#status'),
    editor: () => h.page.locator('#editor .ProseMirror'),

    /** Opens `name` and waits until it is on screen and saved. */
    async open(name) {
      await h.page.goto(h.server.url + hashOf(name));
      await h.editor().waitFor();
      await expect.poll(() => h.status().textContent(), WAIT).toBe('Saved');
    },

    /** Puts the caret right after (`before`: right before) the first `text` (as written, case and all) in the editor's text. */
    async caretAt(text, { before = false } = {}) {
      await h.page.evaluate(([t, atStart]) => {
        const root = document.querySelector('#editor .ProseMirror');
        const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
        for (let n = walk.nextNode(); n; n = walk.nextNode()) {
          const i = n.data.indexOf(t);
          if (i < 0) continue;
          root.focus();
          window.getSelection().collapse(n, atStart ? i : i + t.length);
          return;
        }
        throw new Error(`no "${t}" in the editor`);
      }, [text, before]);
      // The editor takes the selection when the page tells it of the change.
      await h.page.waitForTimeout(50);
    },

    /** Puts the caret at the end of the first block holding `text`. */
    async caretAfter(text) {
      await h.page.locator('#editor').getByText(text, { exact: false }).first().click();
      await h.page.keyboard.press('End');
    },

    /** Records the methods of the document API requests the page makes. */
    apiRequests() {
      const seen = [];
      h.page.on('request', (r) => {
        if (new URL(r.url()).pathname.startsWith('/api/')) seen.push(r.method());
      });
      return seen;
    },

    /**
     * Holds the page's reads of document `name` until release(). A save
     * refused on its condition reads the document before it merges or asks
     * (and one to a server without tags reads it before writing), so a
     * change written to disk while they are held meets the edits typed
     * before it, whichever of the page's checks (the save's or the watch on
     * the file) reads it first.
     */
    async holdReads(name) {
      let release;
      const gate = new Promise((resolve) => (release = resolve));
      await h.page.route(`**/api/${name}`, async (route) => {
        if (route.request().method() === 'GET') await gate;
        await route.continue().catch(() => {}); // the page may be gone
      });
      return { release };
    },

    /**
     * Types `text` after `after` in the open document `name` while the file
     * changes on disk to `theirs`: the change comes after the edit and
     * before any save of it.
     */
    async typeWhileChanged(name, after, text, theirs) {
      const reads = await h.holdReads(name);
      await h.caretAfter(after);
      await h.page.keyboard.type(text);
      h.writeFile(name, theirs);
      reads.release();
    },

    /** Closes the page (as a person closes the tab) and opens a fresh one. */
    async reopen() {
      await h.page.close();
      h.page = await h.browser.context.newPage();
      h.page.on('pageerror', (e) => h.problems.push(e.message));
      return h.page;
    },

    async createViaDialog(name) {
      await h.page.goto(h.server.url);
      await h.page.getByRole('button', { name: 'New', exact: true }).click();
      await h.page.locator('#name-input').fill(name);
      await h.page.locator('#name-ok').click();
    },
  };

  beforeAll(async () => {
    h.server = await startServer();
    h.browser = await launchChromium();
  });
  afterAll(async () => {
    await h.browser?.close();
    await h.server?.close();
  });
  beforeEach(async () => {
    h.problems = [];
    h.page = await h.browser.context.newPage();
    h.page.on('pageerror', (e) => h.problems.push(e.message));
  });
  afterEach(async () => {
    await h.page.close();
    expect(h.problems).toEqual([]);
  });
  return h;
}
