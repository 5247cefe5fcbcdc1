// From another machine: scribbet and nginx run in a network namespace of
// the test's own, reached over a virtual link from a phone-sized Chromium on
// this side, so that the server sees a client that is not on loopback.
// Without a password that client is refused; with one it signs in through
// nginx's HTTPS, edits a note, loses the link, reloads offline, gets the
// link back, and the note is saved. Needs root (ip netns); skipped without.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { launchChromium } from '../support/browser.js';
import { makeCertificate, nginxPath, readmeRecipes, recipeConfig, recipeTLS, request, startNginx } from '../support/nginx.js';
import { startServer } from '../support/server.js';
import { WAIT, passwordFile, signInOnPage, typeAtEnd } from '../support/sign-in.js';

const ip = (...args) => execFileSync('ip', args, { stdio: ['ignore', 'ignore', 'pipe'] });

// A namespace and a link of this run's own: 10.123.N.1 here, 10.123.N.2 there.
const n = (process.pid % 250) + 1;
const ns = `scribbet-${process.pid}`;
const here = `sbh${process.pid % 100000}`;
const there = `sbn${process.pid % 100000}`;
const client = `10.123.${n}.1`;
const server = `10.123.${n}.2`;

// Makes the namespace and its link; gives why it cannot, or null.
function makeNetwork() {
  if (process.getuid?.() !== 0) return 'needs root, to make a network namespace (ip netns)';
  if (nginxPath() === null) return 'needs nginx (apt-get install nginx-light)';
  try {
    ip('netns', 'add', ns);
  } catch (e) {
    return `ip netns add failed: ${String(e.stderr ?? e.message).trim()}`;
  }
  ip('link', 'add', here, 'type', 'veth', 'peer', 'name', there, 'netns', ns);
  ip('addr', 'add', `${client}/30`, 'dev', here);
  ip('link', 'set', here, 'up');
  ip('netns', 'exec', ns, 'ip', 'addr', 'add', `${server}/30`, 'dev', there);
  ip('netns', 'exec', ns, 'ip', 'link', 'set', there, 'up');
  ip('netns', 'exec', ns, 'ip', 'link', 'set', 'lo', 'up');
  return null;
}

const inside = ['ip', 'netns', 'exec', ns];

describe('from another machine', () => {
  const state = { ok: false };

  beforeAll(async () => {
    state.why = makeNetwork();
    state.ok = state.why === null;
    if (!state.ok) return;
    state.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'scribbet-remote-'));
    state.cert = makeCertificate(state.dir, [server]);
    state.browser = await launchChromium({
      args: [`--ignore-certificate-errors-spki-list=${state.cert.spki}`],
      options: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true },
    });
  });

  afterAll(async () => {
    await state.browser?.close();
    await state.nginx?.close();
    for (const s of state.servers ?? []) await s.close();
    if (state.ok) {
      try {
        ip('netns', 'del', ns);
      } catch {
        // gone already
      }
    }
    if (state.dir) fs.rmSync(state.dir, { recursive: true, force: true });
  });

  const serve = async (env) => {
    const s = await startServer({ env, host: server, prefix: inside });
    (state.servers ??= []).push(s);
    return s;
  };

  test('without a password it is refused, and told what to set', async (ctx) => {
    if (!state.ok) ctx.skip(state.why);
    const s = await serve({});
    const page = await state.browser.context.newPage();
    const res = await page.goto(s.url);
    expect(res.status()).toBe(403);
    await expect(page.locator('body').textContent()).resolves.toMatch(/SCRIBBET_PASSWORD_FILE=/);
    expect((await request(s.url + 'api/plan.md')).status).toBe(403);
    expect(s.log.join('')).toContain(`Request refused from ${client}: no password is set`);
    await page.close();
    await s.stop();
  });

  test('signs in through HTTPS, edits, loses the link, reloads offline, and the note is saved once back', async (ctx) => {
    if (!state.ok) ctx.skip(state.why);
    const s = await serve({ SCRIBBET_PASSWORD_FILE: passwordFile(state.dir), SCRIBBET_TRUST_PROXY: server });
    fs.writeFileSync(path.join(s.dataDir, 'plan.md'), 'Plan\n');
    // Nothing of the notes reaches this side unsigned, straight or through nginx.
    for (const p of ['api/plan.md', 'files/', 'files/plan.md', 'files/?q=Plan', 'api//plan.md']) {
      const direct = await request(s.url + p);
      expect(direct.status, p).toBe(401);
      expect(direct.body).not.toContain('Plan');
    }

    const recipe = readmeRecipes().find((r) => recipeTLS(r));
    const port = s.port + 1 < 65536 ? s.port + 1 : s.port - 1;
    state.nginx = await startNginx({
      server: recipeConfig(recipe, { port, listen: server, upstreamHost: server, upstreamPort: s.port, cert: state.cert }),
      port,
      host: server,
      prefix: inside,
    });
    const url = `https://${server}:${port}/`;
    expect((await request(url + 'api/plan.md', { ca: state.cert.cert })).status).toBe(401);

    const page = await state.browser.context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.goto(url + '#/plan.md');
    // A wrong password first: slowed, and logged with this side's address.
    const password = page.locator('#sign-in-password');
    await password.waitFor({ state: 'visible', ...WAIT });
    await password.fill('not the password');
    await password.press('Enter');
    await expect.poll(() => page.locator('#sign-in-error').textContent(), WAIT).toMatch(/not the password/);
    expect(s.log.join('')).toContain(`Sign-in failed for ${client}`);
    await new Promise((r) => setTimeout(r, 1100));
    await signInOnPage(page);
    await page.locator('#editor .ProseMirror').waitFor(WAIT);
    await typeAtEnd(page, 'Plan', ' for the phone');
    await expect.poll(() => fs.readFileSync(path.join(s.dataDir, 'plan.md'), 'utf8'), WAIT).toBe('Plan for the phone\n');
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null, null, WAIT);

    ip('link', 'set', here, 'down');
    try {
      await typeAtEnd(page, 'for the phone', ' offline');
      await expect.poll(() => page.locator('#status').textContent(), WAIT).toMatch(/^Offline/);
      page.once('dialog', (d) => d.accept());
      await page.reload();
      await page.locator('#editor .ProseMirror').waitFor(WAIT);
      await expect.poll(() => page.locator('#editor .ProseMirror').textContent(), WAIT).toBe('Plan for the phone offline');
    } finally {
      ip('link', 'set', here, 'up');
    }
    await expect.poll(() => fs.readFileSync(path.join(s.dataDir, 'plan.md'), 'utf8'), { ...WAIT, timeout: 45_000 }).toBe(
      'Plan for the phone offline\n',
    );
    expect(problems).toEqual([]);
    await page.close();
  });
});
