// Fidelity on real Markdown: the README files that npm put in node_modules.
// For each file: load it into the editor and save without an edit (must be
// the same bytes), then type one word into a paragraph near the middle and
// count how many of the original lines survive the save. Writes a JSON
// summary to bench/results/fidelity.json (or $FIDELITY_OUT).
import fs from 'node:fs';
import path from 'node:path';
import { expect, test } from 'vitest';
import { createMarkdownEditor } from '../src/markdown-editor.js';
import { compose, makeBaseline, matchSequences, splitEnvelope } from '../src/preserve.js';

const here = path.dirname(new URL(import.meta.url).pathname);
const modules = path.join(here, '..', 'node_modules');

function readmes(dir, out = [], seen = new Set()) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory() && !entry.isSymbolicLink()) readmes(p, out, seen);
    else if (entry.isFile() && /^readme.*\.md$/i.test(entry.name)) {
      const text = fs.readFileSync(p, 'utf8');
      if (!seen.has(text)) {
        seen.add(text);
        out.push({ file: path.relative(modules, p), text });
      }
    }
  }
  return out;
}

// Original lines inside the one region that differs: the file minus its
// common first and last lines with the output.
function changedRegion(before, after) {
  const a = before.split('\n');
  const b = after.split('\n');
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  return a.length - head - tail;
}

function keptLines(before, after) {
  const a = before.split('\n');
  const b = after.split('\n');
  return { kept: matchSequences(a, b, 1e8).length, total: a.length };
}

test('fidelity on README files', async () => {
  const files = readmes(modules);
  expect(files.length).toBeGreaterThan(0);
  const root = document.createElement('div');
  document.body.append(root);
  const results = [];
  for (const { file, text } of files) {
    const r = { file, bytes: text.length };
    let editor;
    try {
      editor = await createMarkdownEditor(root, splitEnvelope(text).body);
      const loaded = editor.blocks();
      await new Promise((res) => setTimeout(res, 0));
      const settled = editor.blocks();
      const base = makeBaseline(text, loaded, (t) => editor.sourceTree(t));
      r.identical = compose(base, settled) === text;
      r.identicalRebuilt = compose({ ...base, serialized: null }, settled) === text;

      // One edit: a word typed into the top-level paragraph nearest the middle.
      const doc = editor.view.state.doc;
      const paragraphs = [];
      doc.forEach((node, offset) => {
        if (node.type.name === 'paragraph' && node.textContent.length > 0) paragraphs.push(offset);
      });
      if (paragraphs.length) {
        const at = paragraphs[Math.floor(paragraphs.length / 2)] + 1;
        editor.view.dispatch(editor.view.state.tr.insertText('edited ', at));
        const out = compose(base, editor.blocks());
        Object.assign(r, keptLines(text, out));
        r.region = changedRegion(text, out);
      }
    } catch (err) {
      r.error = String(err?.message || err);
    } finally {
      await editor?.destroy();
      root.replaceChildren();
    }
    results.push(r);
  }

  const loaded = results.filter((r) => !r.error);
  const edited = loaded.filter((r) => r.total);
  const sum = (xs, f) => xs.reduce((s, x) => s + f(x), 0);
  const perFile = edited.map((r) => r.kept / r.total).sort((a, b) => a - b);
  const summary = {
    files: results.length,
    bytes: sum(results, (r) => r.bytes),
    loadErrors: results.filter((r) => r.error).map((r) => ({ file: r.file, error: r.error })),
    noEditIdentical: `${loaded.filter((r) => r.identical).length}/${loaded.length}`,
    noEditIdenticalRebuilt: `${loaded.filter((r) => r.identicalRebuilt).length}/${loaded.length}`,
    oneEditLinesKept: sum(edited, (r) => r.kept) / Math.max(1, sum(edited, (r) => r.total)),
    oneEditFiles: edited.length,
    oneEditWorstFile: perFile[0],
    oneEditMedianFile: perFile[Math.floor(perFile.length / 2)],
    // How many original lines lie between the first and the last changed line.
    oneEditChangedSpan: (() => {
      const spans = edited.map((r) => r.region).sort((x, y) => x - y);
      return { median: spans[Math.floor(spans.length / 2)], p95: spans[Math.floor(spans.length * 0.95)], max: spans[spans.length - 1] };
    })(),
    notRebuilt: loaded.filter((r) => !r.identicalRebuilt).map((r) => r.file),
    worst: edited
      .map((r) => ({ file: r.file, kept: r.kept, total: r.total }))
      .sort((a, b) => a.kept / a.total - b.kept / b.total)
      .slice(0, 5),
  };
  const outFile = process.env.FIDELITY_OUT || path.join(here, 'results', 'fidelity.json');
  fs.mkdirSync(path.dirname(outFile), { recursive: true });
  fs.writeFileSync(outFile, JSON.stringify(summary, null, 2) + '\n');
  console.log(JSON.stringify(summary, null, 2));
});
