// The editor's figures: initial JavaScript size (gzipped), first paint of a
// 100 KB document in headless Chromium, typing latency and time to editable
// on a 1 MB document beside plain ProseMirror, fidelity on README files and
// the fidelity passes (test/support/passes.js).
// Run from frontend/: npm run bench (builds dist first). Uses the scribbet
// binary like the browser tests (SCRIBBET_BINARY, or SCRIBBET_MOCK=1).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { launchChromium } from '../test/support/browser.js';
import { startServer } from '../test/support/server.js';
import { bigDocument } from './document.js';
import { measureLatency } from './latency.measure.js';
import { measureFolder } from './folder.js';

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const dist = path.join(frontend, 'dist');
const results = {};

execFileSync('npx', ['vite', 'build', '--logLevel', 'warn'], { cwd: frontend, stdio: 'inherit' });

// Initial JavaScript: the entry script and what it preloads.
const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
const scripts = [...html.matchAll(/<(?:script[^>]+src|link[^>]+rel="modulepreload"[^>]+href)="([^"]+)"/g)].map((m) => m[1]);
let raw = 0;
let gz = 0;
for (const s of scripts) {
  const data = fs.readFileSync(path.join(dist, s));
  raw += data.length;
  gz += zlib.gzipSync(data, { level: 9 }).length;
}
const inline = [...html.matchAll(/<script>([^]*?)<\/script>/g)].map((m) => m[1]).join('');
results.initialJs = { files: scripts, bytes: raw, gzipBytes: gz, inlineGzipBytes: zlib.gzipSync(inline).length };
console.log(`initial JS: ${(raw / 1024).toFixed(1)} KiB, ${(gz / 1024).toFixed(1)} KiB gzipped (${scripts.join(', ')})`);

const server = await startServer();
const browser = await launchChromium();
try {
  const doc = bigDocument(100 * 1024);
  fs.writeFileSync(path.join(server.dataDir, 'big.md'), doc);
  const times = [];
  // The document is painted in the frame in which its content is first in
  // the editor (rendering follows the animation-frame callbacks); it is
  // ready when the whole of it is in and the state says Saved.
  await browser.context.addInitScript(() => {
    const r = (window.__bench = {});
    const check = () => {
      const pm = document.querySelector('#editor .ProseMirror');
      if (r.paint === undefined && pm && pm.textContent.includes('A quote in section')) r.paint = performance.now();
      if (r.paint !== undefined && document.querySelector('#status')?.textContent === 'Saved') {
        r.ready = performance.now();
        r.done = true;
      } else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
  for (let i = 0; i < 7; i++) {
    const page = await browser.context.newPage();
    await page.goto(server.url + '#/big.md');
    await page.waitForFunction(() => window.__bench?.done, null, { timeout: 60_000 });
    const t = await page.evaluate(() => window.__bench);
    times.push(t);
    await page.close();
  }
  const median = (key) => Math.round(times.map((t) => t[key]).sort((a, b) => a - b)[times.length >> 1]);
  results.firstPaint100k = {
    bytes: doc.length,
    paintMs: times.map((t) => Math.round(t.paint)),
    medianPaintMs: median('paint'),
    medianReadyMs: median('ready'),
  };
  console.log(
    `first paint of a ${(doc.length / 1024).toFixed(0)} KiB document: median ${median('paint')} ms ` +
      `(all of it in and editable after ${median('ready')} ms)`,
  );
} finally {
  await browser.close();
  await server.close();
}

// Typing and loading on 1 MB, beside plain ProseMirror in the same run.
const latency = await measureLatency();
results.latency1m = latency;
for (const [who, r] of Object.entries({ scribbet: latency.scribbet, 'plain ProseMirror': latency.prosemirror })) {
  const during = r.whileLoading ? `; while the rest comes in: median ${r.whileLoading.keydownToDomMedianMs} ms (max ${r.whileLoading.keydownToDomMaxMs})` : '';
  console.log(
    `1 MB document, ${who}: keydown to DOM median ${r.keydownToDomMedianMs} ms (max ${r.keydownToDomMaxMs}), to next frame ${r.keydownToFrameMedianMs} ms${during}; ` +
      `editable after ${r.editableMs} ms, all of it in after ${r.wholeMs} ms`,
  );
}
const ratio = (a, b) => (b ? +(a / b).toFixed(3) : null);
results.latency1m.ratios = {
  keydownToDom: ratio(latency.scribbet.keydownToDomMedianMs, latency.prosemirror.keydownToDomMedianMs),
  editable: ratio(latency.scribbet.editableMs, latency.prosemirror.editableMs),
  whole: ratio(latency.scribbet.wholeMs, latency.prosemirror.wholeMs),
};
console.log(`  ratios to plain ProseMirror (machine load ${latency.load.join(' ')}): ${JSON.stringify(results.latency1m.ratios)}`);

// The notes folder: the sidebar and quick open on 10,000 documents.
{
  const folderServer = await startServer();
  const folderBrowser = await launchChromium();
  try {
    const f = await measureFolder(folderBrowser, folderServer);
    results.folder = f;
    const s = f.sidebar;
    console.log(
      `sidebar, ${f.documents} documents in ${f.folders} folders: draw median ${s.closed.drawMedianMs} ms closed, ` +
        `${s.allOpen.drawMedianMs} ms all open (max ${s.allOpen.drawMaxMs}); read and painted ${s.allOpen.toPaintMedianMs} ms, ` +
        `every row in the page ${s.peerAllRowsToPaintMedianMs} ms (${(s.peerAllRowsToPaintMedianMs / s.allOpen.toPaintMedianMs).toFixed(1)}x)`,
    );
    const q = f.quickOpen;
    console.log(
      `quick open over ${f.documents} names: median ${q.medianMs} ms, max ${q.maxMs} ms per keystroke (${q.keystrokes}); ` +
        `substring filter median ${q.peerSubstringMedianMs} ms, max ${q.peerSubstringMaxMs} ms`,
    );
  } finally {
    await folderBrowser.close();
    await folderServer.close();
  }
}

// Fidelity and the fidelity passes, with the editor's modules in happy-dom.
const out = path.join(frontend, 'bench', 'results', 'fidelity.json');
const passesOut = path.join(frontend, 'bench', 'results', 'passes.json');
execFileSync('npx', ['vitest', 'run', '--config', 'bench/vitest.config.js', '--silent'], {
  cwd: frontend,
  stdio: 'inherit',
  env: { ...process.env, FIDELITY_OUT: out, PASSES_OUT: passesOut },
});
const f = JSON.parse(fs.readFileSync(out, 'utf8'));
results.fidelity = f;
console.log(
  `fidelity on ${f.files} README files: no-edit identical ${f.noEditIdentical}, ` +
    `lines kept after one edit ${(f.oneEditLinesKept * 100).toFixed(2)}% (changed span median ${f.oneEditChangedSpan.median}, max ${f.oneEditChangedSpan.max} lines), ` +
      `files keeping >= 98% of their other lines ${f.oneEditFilesAtLeast98}, typed line as typed ${f.oneEditLineAsTyped} (mid-paragraph ${f.midEditLineAsTyped})`,
);
const p = JSON.parse(fs.readFileSync(passesOut, 'utf8'));
results.passes = p;
console.log(
  `daily-edit pass on ${p.files} files (${Object.entries(p.bySource).map(([k, n]) => `${n} ${k}`).join(', ')}): ${p.daily.filesWithAByteNotTyped} with a byte not typed ` +
    `(${Object.entries(p.daily.trials).map(([k, v]) => `${k} ${v}`).join(', ')}); a word appended: CommonMark examples ${p.semantics.examplesSameMeaning} same meaning by cmark-gfm, ` +
    `${p.semantics.examplesSameBytes} same bytes, files ${p.semantics.filesSameMeaning} and ${p.semantics.filesSameBytes}; no-edit opens write nothing ${p.semantics.examplesUntouched} examples, ${p.semantics.filesUntouched} files`,
);
fs.writeFileSync(path.join(frontend, 'bench', 'results', 'summary.json'), JSON.stringify(results, null, 2) + '\n');
