// The fidelity passes (test/support/passes.js) on a sample of real Markdown:
// the shapes that are easy to get wrong (test/fixtures/shapes: ragged
// tables, footnotes holding lists, definitions after footnotes, lazy lists,
// autolinks), the notes of test/fixtures/notes, one README in six of those
// npm put in node_modules, CommonMark's own text, a long note and every
// CommonMark example. bench/passes.measure.js runs them on more.
import { execFileSync } from 'node:child_process';
import { beforeAll, describe, expect, test } from 'vitest';
import { TextSelection } from '@milkdown/kit/prose/state';
import { createMarkdownEditor } from '../../src/editor/markdown-editor.js';
import { appendWord, corpus, dailyEdits, commonmarkExamples, typeAt } from '../support/passes.js';

// Examples where the word appended changes what the text before it is, as
// CommonMark reads it: its bytes are right, its meaning cannot be.
const WORD_MAKES = {
  199: 'a definition of "[foo]:"',
  285: 'a list item of the "*" line',
  367: 'a list item of the "*" line',
};

beforeAll(() => {
  try {
    execFileSync('cmark-gfm', ['--version'], { stdio: 'ignore' });
  } catch {
    throw new Error('these tests read Markdown with cmark-gfm: install it (scripts/bootstrap test does)');
  }
});

async function opened(root, text) {
  const editor = await createMarkdownEditor(root, text);
  const loaded = editor.view.state;
  return { editor, view: editor.view, saved: () => editor.text(), reset: () => editor.view.updateState(loaded) };
}

function sample() {
  const files = corpus({ docs: false });
  const modules = files.filter((f) => f.source === 'node_modules').filter((_, i) => i % 6 === 0);
  return [...files.filter((f) => f.source !== 'node_modules'), ...modules, { source: 'generated', file: 'long note', text: longNote() }];
}

// A long note whose reference link has its definition after a footnote
// definition, 300 paragraphs away.
function longNote() {
  const filler = Array.from({ length: 300 }, (_, i) => `Paragraph ${i} of the long note, with enough words to make it long.`).join('\n\n');
  return `See the [wiki page][V8] now.\n\n${filler}\n\n[^1]: On macOS\n\n[V8]: https://v8.dev/docs\n`;
}

describe('the fidelity passes on a sample', () => {
  const files = sample();

  test('the sample has every kind of file', () => {
    const sources = new Set(files.map((f) => f.source));
    for (const s of ['shapes', 'notes', 'node_modules', 'commonmark-spec', 'generated']) expect(sources).toContain(s);
  });

  test('typing into a list item, a table cell, a quote, a heading and two neighbouring blocks changes only what was typed', async () => {
    const root = document.createElement('div');
    document.body.append(root);
    const failed = [];
    for (const { source, file, text } of files) {
      const ed = await opened(root, text);
      try {
        for (const [kind, r] of Object.entries(dailyEdits(text, ed))) if (!r.ok) failed.push(`${source}:${file} ${kind}`);
      } finally {
        await ed.editor.destroy();
        root.replaceChildren();
      }
    }
    expect(failed).toEqual([]);
  }, 120_000);

  test('opened and saved unedited they are as they were; a word appended to a paragraph is that word more, to cmark-gfm too', async () => {
    const root = document.createElement('div');
    document.body.append(root);
    const failed = [];
    const judge = async (name, text, inherent) => {
      const ed = await opened(root, text);
      try {
        const r = appendWord(text, ed);
        if (!r.untouched) failed.push(`${name}: written unedited`);
        if (r.paragraph && !r.bytes) failed.push(`${name}: bytes`);
        if (r.paragraph && r.meaning === inherent) failed.push(`${name}: ${inherent ? 'now means what it should not' : 'meaning'}`);
      } finally {
        await ed.editor.destroy();
        root.replaceChildren();
      }
    };
    for (const { source, file, text } of files) await judge(`${source}:${file}`, text, false);
    for (const ex of commonmarkExamples()) await judge(`example ${ex.number}`, ex.markdown, ex.number in WORD_MAKES);
    expect(failed).toEqual([]);
  }, 120_000);
});

describe('a long note loaded in parts', () => {
  test('its reference link after a footnote is a link, and typing after it saves only what was typed', async () => {
    const text = longNote();
    const root = document.createElement('div');
    document.body.append(root);
    const editor = await createMarkdownEditor(root, text, { progressive: true });
    try {
      expect(editor.loading).toBe(true);
      await editor.loaded;
      const { view } = editor;
      let end = -1;
      let link = null;
      view.state.doc.firstChild.descendants((n, pos) => {
        if (n.isText && n.text.endsWith('now.')) end = 1 + pos + n.nodeSize;
        if (n.isText && n.marks.some((m) => m.type.name === 'link')) link = [n.text, n.marks.find((m) => m.type.name === 'link').attrs.href];
      });
      expect(link).toEqual(['wiki page', 'https://v8.dev/docs']);
      view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, end)));
      typeAt(view, end, ' x');
      expect(editor.text()).toBe(text.replace('now.', 'now. x'));
    } finally {
      await editor.destroy();
    }
  }, 60_000);
});
