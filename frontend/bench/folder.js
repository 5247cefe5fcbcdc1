// The folder's figures: the sidebar drawing the listing of 10,000 documents
// in 500 folders, and quick open filtering their names per keystroke, each
// beside the plainest way of doing the same in the same page (every row in
// the page; a substring filter) as the peer.
import fs from 'node:fs';
import path from 'node:path';

const WORDS = ['plan', 'meeting', 'ideas', 'journal', 'recipe', 'project', 'draft', 'review', 'notes', 'budget', 'travel', 'reading'];

/** Writes 10,000 small documents in 25 x 20 folders under dir; gives their folder paths. */
export function makeNotes(dir, count = 10_000) {
  const folders = [];
  for (let a = 0; a < 25; a++) for (let t = 0; t < 20; t++) folders.push(`area ${a + 1}/topic-${WORDS[t % WORDS.length]}-${t + 1}`);
  for (let i = 0; i < count; i++) {
    const folder = folders[i % folders.length];
    fs.mkdirSync(path.join(dir, folder), { recursive: true });
    const name = `${WORDS[i % WORDS.length]} ${WORDS[(i * 7) % WORDS.length]} ${i + 1}.md`;
    fs.writeFileSync(path.join(dir, folder, name), `# Note ${i + 1}\n\nSome text.\n`);
  }
  const parents = [...new Set(folders.map((f) => f.slice(0, f.indexOf('/'))))];
  return [...parents, ...folders];
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const round = (x) => Math.round(x * 100) / 100;

/**
 * The sidebar reading the listing again and drawing it (from the request to
 * the next frame, and the draw alone), with all folders closed and all open;
 * the peer reads the same listing and puts one element per row in the page.
 */
async function sidebar(browser, url, folders) {
  const out = {};
  for (const [label, open] of [
    ['closed', []],
    ['allOpen', folders],
  ]) {
    const page = await browser.context.newPage();
    await page.goto(url);
    await page.evaluate((list) => localStorage.setItem('scribbet.folders.open', JSON.stringify(list)), open);
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll('#tree .tree-row').length > 0, null, { timeout: 60_000 });
    const runs = await page.evaluate(async () => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const out = [];
      const drawn = () =>
        new Promise((resolve) => {
          const observer = new PerformanceObserver((list) => {
            const entry = list.getEntriesByName('scribbet:sidebar')[0];
            if (!entry) return;
            observer.disconnect();
            resolve(entry);
          });
          observer.observe({ type: 'measure' });
        });
      for (let k = 0; k < 9; k++) {
        const start = performance.now();
        const draw = drawn();
        window.dispatchEvent(new Event('focus')); // the tree is read again on focus
        const entry = await draw;
        await frame();
        out.push({ total: performance.now() - start, draw: entry.duration });
      }
      return out;
    });
    out[label] = {
      drawMedianMs: round(median(runs.map((r) => r.draw))),
      drawMaxMs: round(Math.max(...runs.map((r) => r.draw))),
      toPaintMedianMs: round(median(runs.map((r) => r.total))),
    };
    if (label === 'allOpen') {
      out.peerAllRowsToPaintMedianMs = round(
        median(
          await page.evaluate(async () => {
            const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
            const times = [];
            for (let k = 0; k < 9; k++) {
              const start = performance.now();
              const { files } = await (await fetch('/files/', { cache: 'no-store' })).json();
              const ul = document.createElement('ul');
              for (const f of files) {
                const li = document.createElement('li');
                const a = document.createElement('a');
                a.href = '#/' + f.name;
                a.textContent = f.name.slice(f.name.lastIndexOf('/') + 1);
                a.title = f.name;
                li.append(a);
                ul.append(li);
              }
              document.body.append(ul);
              await frame();
              times.push(performance.now() - start);
              ul.remove();
            }
            return times;
          }),
        ),
      );
    }
    await page.close();
  }
  return out;
}

/** Quick open typing queries letter by letter, against a plain substring filter of the same names. */
async function quickOpen(browser, url) {
  const page = await browser.context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => document.querySelectorAll('#tree .tree-row').length > 0, null, { timeout: 60_000 });
  await page.bringToFront();
  // As a person would, after the page has settled.
  await page.evaluate(() => new Promise((r) => requestIdleCallback(() => r())));
  const queries = ['plan', 'meeting notes 12', 'area 7 draft', 'tpr', 'journal 9999'];
  const times = [];
  for (const q of queries) {
    await page.keyboard.press('Control+p');
    await page.locator('#dlg-open').waitFor();
    await page.evaluate(() => performance.clearMeasures('scribbet:quick-open'));
    await page.keyboard.type(q);
    await page.waitForFunction((n) => performance.getEntriesByName('scribbet:quick-open').length >= n, q.length);
    times.push(...(await page.evaluate(() => performance.getEntriesByName('scribbet:quick-open').map((e) => e.duration))));
    await page.keyboard.press('Escape');
  }
  const peer = await page.evaluate(async (qs) => {
    const { files } = await (await fetch('/files/')).json();
    const names = files.filter((f) => f.document).map((f) => f.name);
    const out = [];
    for (const q of qs) {
      for (let i = 1; i <= q.length; i++) {
        const part = q.slice(0, i).toLowerCase();
        const start = performance.now();
        const found = names.filter((n) => n.toLowerCase().includes(part)).slice(0, 50);
        if (found.length > 50) throw new Error('unreachable');
        out.push(performance.now() - start);
      }
    }
    return out;
  }, queries);
  await page.close();
  return {
    keystrokes: times.length,
    medianMs: round(median(times)),
    maxMs: round(Math.max(...times)),
    peerSubstringMedianMs: round(median(peer)),
    peerSubstringMaxMs: round(Math.max(...peer)),
  };
}

/** Both figures, on a server whose data directory is `dataDir`, in `browser`. */
export async function measureFolder(browser, server) {
  const folders = makeNotes(server.dataDir);
  const url = server.url;
  return { documents: 10_000, folders: folders.length, sidebar: await sidebar(browser, url, folders), quickOpen: await quickOpen(browser, url) };
}
