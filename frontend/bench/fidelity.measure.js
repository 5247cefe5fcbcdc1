// Fidelity on real Markdown: the README files that npm put in node_modules.
// For each file: load it into the editor and take its text without an edit
// (must be the same bytes), then type one word into a paragraph near the
// middle and count how many of the original lines survive. Writes a JSON
// summary to bench/results/fidelity.json (or $FIDELITY_OUT).
import fs from 'node:fs';
import path from 'node:path';
import { expect, test } from 'vitest';
import { createMarkdownEditor } from '../src/editor/markdown-editor.js';
import { matchSequences } from '../src/editor/preserve.js';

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

// Lines kept, and whether the one line typed into is the original line with
// the typed text in it (and every other line as it was).
function keptLines(before, after, typed) {
  const a = before.split('\n');
  const b = after.split('\n');
  const kept = matchSequences(a, b, 1e8).length;
  let editedLine = false;
  if (a.length === b.length) {
    const differ = [];
    a.forEach((line, i) => line !== b[i] && differ.push(i));
    editedLine = differ.length === 1 && b[differ[0]].replace(typed, '') === a[differ[0]];
  }
  return { kept, total: a.length, editedLine };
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
      editor = await createMarkdownEditor(root, text);
      await new Promise((res) => setTimeout(res, 0));
      r.identical = editor.text() === text;

      // One edit: a word typed into the top-level paragraph nearest the middle.
      const doc = editor.view.state.doc;
      const paragraphs = [];
      doc.forEach((node, offset) => {
        if (node.type.name === 'paragraph' && node.textContent.length > 0) paragraphs.push(offset);
      });
      if (paragraphs.length) {
        const offset = paragraphs[Math.floor(paragraphs.length / 2)];
        const loadedState = editor.view.state;
        editor.view.dispatch(editor.view.state.tr.insertText('edited ', offset + 1));
        const t0 = performance.now();
        const out = editor.text();
        r.saveMs = performance.now() - t0;
        Object.assign(r, keptLines(text, out, 'edited '));
        r.region = changedRegion(text, out);

        // The same word typed after a space in the middle of that paragraph.
        editor.view.updateState(loadedState);
        const para = loadedState.doc.nodeAt(offset);
        let mid = -1;
        para.descendants((n, pos) => {
          if (mid >= 0 || !n.isText || n.marks.some((m) => m.type.name === 'inlineCode')) return;
          const i = n.text.indexOf(' ', Math.max(0, Math.floor(para.textContent.length / 2) - pos));
          if (i >= 0) mid = offset + 1 + pos + i + 1;
        });
        if (mid >= 0) {
          editor.view.dispatch(editor.view.state.tr.insertText('edited ', mid));
          r.mid = keptLines(text, editor.text(), 'edited ');
        }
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
  // The typed-into line cannot be kept: each file is measured on the others.
  const others = (r) => (r.total > 1 ? Math.min(r.kept, r.total - 1) / (r.total - 1) : 1);
  const perFile = edited.map(others).sort((a, b) => a - b);
  const summary = {
    files: results.length,
    bytes: sum(results, (r) => r.bytes),
    loadErrors: results.filter((r) => r.error).map((r) => ({ file: r.file, error: r.error })),
    noEditIdentical: `${loaded.filter((r) => r.identical).length}/${loaded.length}`,
    oneEditLinesKept: sum(edited, (r) => r.kept) / Math.max(1, sum(edited, (r) => r.total)),
    oneEditFiles: edited.length,
    oneEditWorstFile: perFile[0],
    oneEditMedianFile: perFile[Math.floor(perFile.length / 2)],
    oneEditFilesAtLeast98: `${perFile.filter((x) => x >= 0.98).length}/${perFile.length}`,
    oneEditLineAsTyped: `${edited.filter((r) => r.editedLine).length}/${edited.length}`,
    oneEditSaveMs: (() => {
      const ms = edited.map((r) => r.saveMs).sort((x, y) => x - y);
      return { median: +ms[ms.length >> 1].toFixed(2), max: +ms[ms.length - 1].toFixed(2) };
    })(),
    notAsTyped: edited.filter((r) => !r.editedLine).map((r) => r.file),
    midEditFiles: edited.filter((r) => r.mid).length,
    midEditFilesAtLeast98: `${edited.filter((r) => r.mid && others(r.mid) >= 0.98).length}/${edited.filter((r) => r.mid).length}`,
    midEditLineAsTyped: `${edited.filter((r) => r.mid?.editedLine).length}/${edited.filter((r) => r.mid).length}`,
    midNotAsTyped: edited.filter((r) => r.mid && !r.mid.editedLine).map((r) => r.file),
    // How many original lines lie between the first and the last changed line.
    oneEditChangedSpan: (() => {
      const spans = edited.map((r) => r.region).sort((x, y) => x - y);
      return { median: spans[Math.floor(spans.length / 2)], p95: spans[Math.floor(spans.length * 0.95)], max: spans[spans.length - 1] };
    })(),
    worst: edited
      .map((r) => ({ file: r.file, kept: r.kept, total: r.total }))
      .sort((a, b) => others(a) - others(b))
      .slice(0, 5),
  };
  const outFile = process.env.FIDELITY_OUT || path.join(here, 'results', 'fidelity.json');
  fs.mkdirSync(path.dirname(outFile), { recursive: true });
  fs.writeFileSync(outFile, JSON.stringify(summary, null, 2) + '\n');
  console.log(JSON.stringify(summary, null, 2));
});
