// The fidelity passes on all of the corpus (test/support/passes.js): the
// daily-edit pass and the semantics pass judged by cmark-gfm. Writes a JSON
// summary to bench/results/passes.json (or $PASSES_OUT).
import fs from 'node:fs';
import path from 'node:path';
import { expect, test } from 'vitest';
import { createMarkdownEditor } from '../src/editor/markdown-editor.js';
import { appendWord, corpus, dailyEdits, commonmarkExamples } from '../test/support/passes.js';

const here = path.dirname(new URL(import.meta.url).pathname);

async function opened(root, text) {
  const editor = await createMarkdownEditor(root, text);
  const loaded = editor.view.state;
  return {
    editor,
    view: editor.view,
    saved: () => editor.text(),
    reset: () => editor.view.updateState(loaded),
  };
}

test('fidelity passes', async () => {
  const root = document.createElement('div');
  document.body.append(root);
  const files = corpus();
  expect(files.length).toBeGreaterThan(180);
  const daily = [];
  const semantics = [];
  for (const { source, file, text } of files) {
    let ed;
    try {
      ed = await opened(root, text);
      const r = dailyEdits(text, ed);
      daily.push({ source, file, r });
      ed.reset();
      semantics.push({ source, file, ...appendWord(text, ed) });
    } catch (err) {
      daily.push({ source, file, error: String(err?.stack || err) });
    } finally {
      await ed?.editor.destroy();
      root.replaceChildren();
    }
  }
  const examples = [];
  for (const ex of commonmarkExamples()) {
    let ed;
    try {
      ed = await opened(root, ex.markdown);
      examples.push({ number: ex.number, section: ex.section, ...appendWord(ex.markdown, ed) });
    } catch (err) {
      examples.push({ number: ex.number, error: String(err?.stack || err) });
    } finally {
      await ed?.editor.destroy();
      root.replaceChildren();
    }
  }
  const bySource = {};
  for (const f of files) bySource[f.source] = (bySource[f.source] ?? 0) + 1;
  const kinds = ['listItem', 'tableCell', 'quote', 'heading', 'neighbours'];
  const failedFiles = daily.filter((d) => d.error || Object.values(d.r).some((x) => !x.ok));
  const withPara = (xs) => xs.filter((x) => x.paragraph);
  const summary = {
    files: files.length,
    bySource,
    daily: {
      filesWithAByteNotTyped: failedFiles.length,
      trials: Object.fromEntries(kinds.map((k) => [k, `${daily.filter((d) => d.r?.[k]?.ok).length}/${daily.filter((d) => d.r?.[k]).length}`])),
      failures: failedFiles.slice(0, 40).map((d) => ({ file: `${d.source}:${d.file}`, error: d.error, kinds: d.r && kinds.filter((k) => d.r[k] && !d.r[k].ok) })),
    },
    semantics: {
      examples: examples.length,
      examplesUntouched: `${examples.filter((e) => e.untouched).length}/${examples.length}`,
      examplesWithParagraph: withPara(examples).length,
      examplesSameMeaning: `${withPara(examples).filter((e) => e.meaning).length}/${withPara(examples).length}`,
      examplesSameBytes: `${withPara(examples).filter((e) => e.bytes).length}/${withPara(examples).length}`,
      examplesFailing: withPara(examples).filter((e) => !e.meaning || !e.bytes).map((e) => e.number),
      examplesErrors: examples.filter((e) => e.error).map((e) => e.number),
      filesUntouched: `${semantics.filter((e) => e.untouched).length}/${semantics.length}`,
      filesSameMeaning: `${withPara(semantics).filter((e) => e.meaning).length}/${withPara(semantics).length}`,
      filesSameBytes: `${withPara(semantics).filter((e) => e.bytes).length}/${withPara(semantics).length}`,
      filesFailing: withPara(semantics).filter((e) => !e.meaning || !e.bytes).map((e) => `${e.source}:${e.file}`).slice(0, 40),
    },
  };
  const outFile = process.env.PASSES_OUT || path.join(here, 'results', 'passes.json');
  fs.mkdirSync(path.dirname(outFile), { recursive: true });
  fs.writeFileSync(outFile, JSON.stringify(summary, null, 2) + '\n');
  if (process.env.PASSES_DETAIL) fs.writeFileSync(process.env.PASSES_DETAIL, JSON.stringify({ daily: failedFiles, examples: examples.filter((e) => e.paragraph && (!e.meaning || !e.bytes)) }, null, 2));
  console.log(JSON.stringify(summary, null, 2));
});
