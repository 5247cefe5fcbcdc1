import { describe, expect, test } from 'vitest';
import { expectEach } from '../support/matches.js';
import { findMath, sourceFormulas } from '../../src/editor/math.js';
import { infoLanguage, runsOf } from '../../src/editor/highlight.js';

describe('formulas in text', () => {
  test.each([
    ['a $x^2$ b', [{ tex: 'x^2', display: false, start: 2, end: 7 }]],
    ['$$\\sum_k k$$', [{ tex: '\\sum_k k', display: true }]],
    ['$$\nx\n$$', [{ tex: '\nx\n', display: true }]],
    ['costs $5 and $6 each', []],
    ['$HOME and $PATH', []],
    ['a $ b $ c', []],
    ['\\$x$ no', []],
    ['$a$ and $b$', [{ tex: 'a' }, { tex: 'b' }]],
    ['$x$1', []],
    ['$\uFFFC$', []],
  ])('%j', (text, want) => {
    expectEach(findMath(text), want);
  });

  test('the formula as the file writes it, by the text the editor shows', () => {
    const map = sourceFormulas('Set $\\{a\\}$ and $$\n\\begin{x} a \\\\ b\n$$\n');
    expect(map.get('{a}')).toBe('\\{a\\}');
    expect(map.get('\n\\begin{x} a \\ b\n')).toBe('\n\\begin{x} a \\\\ b\n');
  });
});

describe('highlighted code', () => {
  test('runs from the highlighter’s HTML, escapes counted as the characters they stand for', () => {
    const html = '<span class="hljs-keyword">if</span> a &lt; <span class="hljs-string">&quot;x<span class="hljs-subst">y</span>&quot;</span>';
    expect(runsOf(html)).toEqual([
      { from: 0, to: 2, className: 'hljs-keyword' },
      { from: 7, to: 9, className: 'hljs-string' },
      { from: 9, to: 10, className: 'hljs-string hljs-subst' },
      { from: 10, to: 11, className: 'hljs-string' },
    ]);
    expect(infoLanguage(' Python {.numbered}')).toBe('python');
    expect(infoLanguage('')).toBe('');
  });
});
