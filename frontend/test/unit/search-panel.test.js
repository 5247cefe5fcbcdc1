import { describe, expect, test } from 'vitest';
import { createSearchPanel, DEBOUNCE_MS, excerpt } from '../../src/ui/search-panel.js';

describe('the search panel', () => {
  function panel() {
    const els = {
      input: document.createElement('input'),
      results: document.createElement('ul'),
      note: document.createElement('p'),
    };
    const timers = [];
    const clock = {
      setTimeout: (fn, ms) => timers.push({ fn, ms }) - 1,
      clearTimeout: (i) => {
        if (timers[i]) timers[i].fn = null;
      },
    };
    const asked = [];
    const picked = [];
    createSearchPanel(els, {
      clock,
      search: (query, { signal }) =>
        new Promise((resolve) => asked.push({ query, signal, answer: (results, truncated = false) => resolve({ query, results, truncated }) })),
      onPick: (...args) => picked.push(args),
    });
    const type = (value) => {
      els.input.value = value;
      els.input.dispatchEvent(new Event('input'));
    };
    const settle = () => {
      for (const t of timers.splice(0)) t.fn?.();
    };
    return { els, timers, asked, picked, type, settle };
  }

  test('typing asks once, a moment after the last key', () => {
    const p = panel();
    p.type('p');
    p.type('pl');
    p.type('plan');
    expect(p.asked).toHaveLength(0);
    expect(p.timers.every((t) => t.ms === DEBOUNCE_MS)).toBe(true);
    p.settle();
    expect(p.asked.map((a) => a.query)).toEqual(['plan']);
  });

  test('an answer to an older query is dropped, and that query is aborted', async () => {
    const p = panel();
    p.type('old');
    p.settle();
    p.type('new');
    p.settle();
    expect(p.asked[0].signal.aborted).toBe(true);
    p.asked[1].answer([{ name: 'new.md', matches: [{ line: 3, text: 'the NEW one' }] }]);
    await Promise.resolve();
    p.asked[0].answer([{ name: 'old.md', matches: [{ line: 1, text: 'old' }] }]);
    await Promise.resolve();
    await Promise.resolve();
    expect(p.els.results.querySelector('.search-name').textContent).toBe('new.md');
    expect(p.els.results.querySelectorAll('.search-doc')).toHaveLength(1);
  });

  test('each line shows the hits the server marked, and opens the document at its line', async () => {
    const p = panel();
    p.type('ı');
    p.settle();
    // The server's folding, not the editor's: "ı" (dotless i) found in "I" and "ı", not in "i".
    p.asked[0].answer([{ name: 'n/a.md', matches: [{ line: 12, text: 'Iı and i', hits: [[0, 1], [1, 2]] }] }]);
    await Promise.resolve();
    await Promise.resolve();
    const line = p.els.results.querySelector('.search-line');
    expect([...line.querySelectorAll('mark')].map((m) => m.textContent)).toEqual(['I', 'ı']);
    expect(line.textContent).toBe('12Iı and i');
    line.click();
    expect(p.picked).toEqual([['n/a.md', 12, 'ı', [[0, 1], [1, 2]]]]);
  });

  // [line, its hits, what the line shows, what it marks]
  test.each([
    ['short line with a hit', [[18, 21]], 'short line with a hit', ['hit']],
    ['    indented hit', [[13, 16]], 'indented hit', ['hit']],
    ['twenty characters: hit', [[19, 22]], 'twenty characters: hit', ['hit']],
    ['a long opening sentence of many words before the hit and after', [[49, 52]], '…words before the hit and after', ['hit']],
    ['x'.repeat(40) + 'HIT', [[40, 43]], '…' + 'x'.repeat(20) + 'HIT', ['HIT']],
    ['no hit given', [], 'no hit given', []],
    // What the server gave that does not fit the line is left out.
    ['odd hits', [[2, 1], [0, 99], 'x', [0, 3]], 'odd hits', ['odd']],
    // A cut never falls inside a character of two code units.
    ['😀'.repeat(15) + ' hit', [[31, 34]], '…' + '😀'.repeat(9) + ' hit', ['hit']],
  ])('%j keeps its first hit in view', (text, hits, shown, marks) => {
    const view = excerpt(text, hits);
    expect(view.text).toBe(shown);
    expect(view.hits.map(([s, e]) => view.text.slice(s, e))).toEqual(marks);
  });

  test('a cut answer says what was cut: more documents, or more lines of some', async () => {
    const lines = (n) => Array.from({ length: n }, (_, i) => ({ line: i + 1, text: 'x' }));
    const docs = (count, n) => Array.from({ length: count }, (_, i) => ({ name: `d${i}.md`, matches: lines(n) }));
    for (const [results, note] of [
      [docs(200, 1), /^The first 200 documents holding it; more do/],
      [[...docs(1, 5), ...docs(2, 1)], /first 5 matching lines/],
    ]) {
      const p = panel();
      p.type('x');
      p.settle();
      p.asked[0].answer(results, true);
      await Promise.resolve();
      await Promise.resolve();
      expect(p.els.note.hidden).toBe(false);
      expect(p.els.note.textContent).toMatch(note);
    }
  });

  test('clearing the query clears the results without asking', async () => {
    const p = panel();
    p.type('x');
    p.settle();
    p.asked[0].answer([{ name: 'x.md', matches: [] }]);
    await Promise.resolve();
    await Promise.resolve();
    p.type('');
    p.settle();
    expect(p.asked).toHaveLength(1);
    expect(p.els.results.children).toHaveLength(0);
  });
});
