// One server and one Chromium for a test file, and a fresh page for each
// test, whose script errors fail that test.
import { afterAll, afterEach, beforeAll, beforeEach, expect } from 'vitest';
import { launchChromium } from './browser.js';
import { startServer } from './server.js';

/** Registers the hooks; the returned object holds `server`, `browser` and the test's `page`. */
export function usePages({ viewport = null } = {}) {
  const pages = { server: null, browser: null, page: null };
  let problems = [];
  beforeAll(async () => {
    pages.server = await startServer();
    pages.browser = await launchChromium();
  });
  afterAll(async () => {
    await pages.browser?.close();
    await pages.server?.close();
  });
  beforeEach(async () => {
    pages.page = await pages.browser.context.newPage();
    if (viewport) await pages.page.setViewportSize(viewport);
    problems = [];
    pages.page.on('pageerror', (e) => problems.push(e.message));
  });
  afterEach(async () => {
    await pages.page.close();
    expect(problems).toEqual([]);
  });
  return pages;
}
