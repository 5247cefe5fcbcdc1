// The editor through nginx, run with the README's own recipes (at / and at
// a sub-path, with and without HTTPS at nginx), on a server with a
// password: sign in, edit, save, sign out; lose the connection, reload
// offline, and the note is saved once the connection is back.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { launchChromium } from '../support/browser.js';
import { makeCertificate, nginxPath, readmeRecipes, recipeConfig, recipePath, recipeTLS, request, startNginx } from '../support/nginx.js';
import { startServer } from '../support/server.js';
import { PASSWORD, WAIT, freePort, passwordFile, signInOnPage, typeAtEnd } from '../support/sign-in.js';

const recipes = readmeRecipes();
const ready = nginxPath() !== null && recipes.length > 0;

test('the README holds nginx recipes at /, at a sub-path, with and without HTTPS', () => {
  expect(recipes.map((r) => [recipePath(r), recipeTLS(r)])).toEqual([
    ['/', true],
    ['/notes/', true],
    ['/', false],
  ]);
});

describe.skipIf(!ready).each(recipes.map((r) => [r.title, r]))('behind nginx: %s', (_, recipe) => {
  const state = {};
  const read = (name) => fs.readFileSync(path.join(state.server.dataDir, name), 'utf8');

  beforeAll(async () => {
    state.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'scribbet-proxy-'));
    state.cert = makeCertificate(state.dir);
    state.server = await startServer({
      env: { SCRIBBET_PASSWORD_FILE: passwordFile(state.dir), SCRIBBET_TRUST_PROXY: '127.0.0.1' },
    });
    state.port = await freePort();
    state.recipe = recipe;
    state.nginx = await startNginx({
      server: recipeConfig(recipe, { port: state.port, upstreamPort: state.server.port, cert: state.cert }),
      port: state.port,
    });
    const scheme = recipeTLS(recipe) ? 'https' : 'http';
    state.url = `${scheme}://127.0.0.1:${state.port}${recipePath(recipe)}`;
    state.browser = await launchChromium({
      args: [`--ignore-certificate-errors-spki-list=${state.cert.spki}`],
      options: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
    });
  });

  afterAll(async () => {
    await state.browser?.close();
    await state.nginx?.close();
    await state.server?.close();
    if (state.dir) fs.rmSync(state.dir, { recursive: true, force: true });
  });

  test('sign in, edit, save, sign out', async () => {
    fs.writeFileSync(path.join(state.server.dataDir, 'plan.md'), 'Plan\n');
    const page = await state.browser.context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.goto(state.url + '#/plan.md');
    await signInOnPage(page);
    await page.locator('#editor .ProseMirror').waitFor(WAIT);
    await typeAtEnd(page, 'Plan', ' for today');
    await expect.poll(() => read('plan.md'), WAIT).toBe('Plan for today\n');
    // The folder's tree came through the proxy too.
    await page.locator('#btn-sidebar').click();
    await expect.poll(() => page.locator('#tree').textContent(), WAIT).toContain('plan.md');

    await page.locator('#btn-sidebar-close').click();
    await page.locator('#btn-access').click();
    await page.locator('#btn-sign-out').click();
    // Signed out, the page loads afresh and asks again; the note is not on it.
    await page.locator('#sign-in-password').waitFor({ state: 'visible', ...WAIT });
    const answer = await page.evaluate(() => fetch('api/plan.md').then((r) => r.status));
    expect(answer).toBe(401);
    expect(problems).toEqual([]);
    await page.close();
  });

  test('a 2 MB note is saved through it; without the body size the recipe sets, nginx refuses it', async () => {
    const ca = state.cert.cert;
    const signIn = await request(state.url + 'auth/sign-in', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: 'password=' + encodeURIComponent(PASSWORD),
      ca,
    });
    expect(signIn.status).toBe(204);
    const cookie = signIn.headers['set-cookie'][0].split(';')[0];
    expect(signIn.headers['set-cookie'][0].endsWith('; Secure')).toBe(recipeTLS(state.recipe));
    const big = ('line of a long note\n').repeat(110_000);
    const put = await request(state.url + 'api/big.md', { method: 'PUT', headers: { Cookie: cookie }, body: big, ca });
    expect(put.status).toBe(200);
    expect(read('big.md')).toBe(big);

    const port = await freePort();
    const strict = await startNginx({
      server: recipeConfig(state.recipe, { port, upstreamPort: state.server.port, cert: state.cert, drop: 'client_max_body_size' }),
      port,
    });
    try {
      const base = state.url.replace(`:${state.port}/`, `:${port}/`);
      const refused = await request(base + 'api/big.md', { method: 'PUT', headers: { Cookie: cookie }, body: big + 'more', ca });
      expect(refused.status).toBe(413);
    } finally {
      await strict.close();
    }
    expect(read('big.md')).toBe(big);
  });

  // Browsers keep an offline copy of the editor only where the page is a
  // secure context: over HTTPS, or on this machine.
  test('with the connection lost, a reload opens the editor offline with the unsaved text, saved once it is back', async () => {
    fs.writeFileSync(path.join(state.server.dataDir, 'away.md'), 'away\n');
    await state.browser.context.clearCookies();
    const page = await state.browser.context.newPage();
    await page.goto(state.url + '#/away.md');
    await signInOnPage(page);
    await page.locator('#editor .ProseMirror').waitFor(WAIT);
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, WAIT);
    await state.nginx.stop();
    try {
      await typeAtEnd(page, 'away', ' and back');
      await expect.poll(() => page.locator('#status').textContent(), WAIT).toMatch(/^Offline/);
      page.once('dialog', (d) => d.accept());
      await page.reload();
      await page.locator('#editor .ProseMirror').waitFor(WAIT);
      await expect.poll(() => page.locator('#editor .ProseMirror').textContent(), WAIT).toBe('away and back');
    } finally {
      await state.nginx.start();
    }
    await expect.poll(() => read('away.md'), { ...WAIT, timeout: 45_000 }).toBe('away and back\n');
    await page.close();
  });
});
