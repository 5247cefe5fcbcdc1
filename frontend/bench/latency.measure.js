// Typing latency and time to editable on a 1 MB document, for the editor and
// for plain ProseMirror (basic schema, the same document read by the same
// Markdown parser) in the same run. Keydown to DOM update is timed in the
// page: from the keydown event to the first DOM mutation it causes.
// Run from frontend/ (dist built): node bench/latency.measure.js [out.json]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../test/support/browser.js';
import { startMockServer } from '../test/support/mock-server.js';
import { startServer } from '../test/support/server.js';
import { bigDocument } from './document.js';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const KEYS = Number(process.env.LATENCY_KEYS || 40);
const RUNS = Number(process.env.LATENCY_RUNS || 3);

// In the page: keydown -> first mutation of the editor's DOM.
function recorder() {
  const r = (window.__lat = { samples: [], pending: null });
  document.addEventListener('keydown', () => (r.pending = performance.now()), true);
  const watch = () => {
    const pm = document.querySelector('.ProseMirror');
    if (!pm) return requestAnimationFrame(watch);
    new MutationObserver(() => {
      if (r.pending !== null) {
        r.samples.push(performance.now() - r.pending);
        r.pending = null;
      }
    }).observe(pm, { subtree: true, childList: true, characterData: true, attributes: true });
  };
  watch();
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[s.length >> 1] : null;
};

// Editable: the editor accepts input and holds the end of the document.
function editable(last) {
  const pm = document.querySelector('.ProseMirror');
  return !!pm && pm.getAttribute('contenteditable') === 'true' && !!pm.lastElementChild?.textContent.includes(last);
}

async function measure(browser, url, last, place) {
  const loads = [];
  const typing = [];
  for (let run = 0; run < RUNS; run++) {
    const page = await browser.context.newPage();
    await page.addInitScript(recorder);
    await page.goto(url);
    await page.waitForFunction(editable, last, { timeout: 120_000, polling: 'raf' });
    loads.push(await page.evaluate(() => performance.now()));
    await page.evaluate(place);
    await page.evaluate(() => (window.__lat.samples = []));
    for (let i = 0; i < KEYS; i++) {
      await page.keyboard.type(i % 8 === 7 ? ' ' : 'x');
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    }
    typing.push(...(await page.evaluate(() => window.__lat.samples)));
    await page.close();
  }
  return { editableMs: Math.round(median(loads)), keydownToDomMedianMs: +median(typing).toFixed(2), keydownToDomMaxMs: +Math.max(...typing).toFixed(2), keys: typing.length };
}

// The caret at the end of the paragraph in the middle of the document.
function placeCaret() {
  const paras = document.querySelectorAll('.ProseMirror > p');
  const p = paras[paras.length >> 1];
  const range = document.createRange();
  range.selectNodeContents(p);
  range.collapse(false);
  const sel = getSelection();
  sel.removeAllRanges();
  sel.addRange(range);
  document.querySelector('.ProseMirror').focus();
}

export async function measureLatency() {
  const doc = bigDocument(1024 * 1024);
  const anchorDist = fs.mkdtempSync(path.join(os.tmpdir(), 'scribbet-anchor-'));
  execFileSync('npx', ['vite', 'build', '--config', 'bench/anchor/vite.config.js', '--outDir', anchorDist, '--logLevel', 'warn'], { cwd: frontend, stdio: 'inherit' });
  const server = await startServer();
  const anchor = await startMockServer({ dataDir: server.dataDir, distDir: anchorDist });
  const browser = await launchChromium();
  try {
    fs.writeFileSync(path.join(server.dataDir, 'big.md'), doc);
    const last = doc.trim().split('\n').pop().replace(/^[>#*\- ]+/, '').slice(0, 20);
    const scribbet = await measure(browser, server.url + '#/big.md', last, placeCaret);
    const plain = await measure(browser, `http://127.0.0.1:${anchor.address().port}/#/big.md`, last, placeCaret);
    return { bytes: doc.length, scribbet, prosemirror: plain };
  } finally {
    await browser.close();
    await new Promise((r) => anchor.close(r));
    await server.close();
    fs.rmSync(anchorDist, { recursive: true, force: true });
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const r = await measureLatency();
  console.log(JSON.stringify(r, null, 2));
  if (process.argv[2]) fs.writeFileSync(process.argv[2], JSON.stringify(r, null, 2) + '\n');
}
