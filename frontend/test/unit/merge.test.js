import { describe, expect, test } from 'vitest';
import { diff3Merge } from 'node-diff3';
import { MAX_CHANGED_LINES, mergeTexts } from '../../src/document/merge.js';

const BASE = '# Plan\n\nFirst paragraph.\n\nSecond paragraph.\n\n- one\n- two\n';

describe('mergeTexts', () => {
  test.each([
    [
      'edits in different paragraphs are both kept',
      '# Plan\n\nFirst paragraph, mine.\n\nSecond paragraph.\n\n- one\n- two\n',
      '# Plan\n\nFirst paragraph.\n\nSecond paragraph, theirs.\n\n- one\n- two\n',
      '# Plan\n\nFirst paragraph, mine.\n\nSecond paragraph, theirs.\n\n- one\n- two\n',
    ],
    [
      'a line added at the end and a heading changed',
      '# Plan\n\nFirst paragraph.\n\nSecond paragraph.\n\n- one\n- two\n- three\n',
      '# The plan\n\nFirst paragraph.\n\nSecond paragraph.\n\n- one\n- two\n',
      '# The plan\n\nFirst paragraph.\n\nSecond paragraph.\n\n- one\n- two\n- three\n',
    ],
    [
      'the same change on both sides is made once',
      '# Plan\n\nFirst paragraph!\n\nSecond paragraph.\n\n- one\n- two\n',
      '# Plan\n\nFirst paragraph!\n\nSecond paragraph.\n\n- one\n- two\n- theirs\n',
      '# Plan\n\nFirst paragraph!\n\nSecond paragraph.\n\n- one\n- two\n- theirs\n',
    ],
    ['one side unchanged gives the other', BASE, BASE.replace('two', 'deux'), BASE.replace('two', 'deux')],
    [
      'a paragraph removed on one side, another edited on the other',
      '# Plan\n\nSecond paragraph.\n\n- one\n- two\n',
      '# Plan\n\nFirst paragraph.\n\nSecond paragraph.\n\n- one\n- two, theirs\n',
      '# Plan\n\nSecond paragraph.\n\n- one\n- two, theirs\n',
    ],
    [
      'the final newline dropped on one side, the top edited on the other',
      BASE.slice(0, -1),
      BASE.replace('# Plan', '# Plan B'),
      BASE.replace('# Plan', '# Plan B').slice(0, -1),
    ],
  ])('%s', (_, mine, theirs, merged) => {
    expect(mergeTexts(BASE, mine, theirs)).toBe(merged);
    expect(mergeTexts(BASE, theirs, mine)).toBe(merged);
  });

  test('CRLF line ends stay as they are', () => {
    const base = 'a\r\n\r\nb\r\n\r\nc\r\n';
    expect(mergeTexts(base, 'a!\r\n\r\nb\r\n\r\nc\r\n', 'a\r\n\r\nb\r\n\r\nc?\r\n')).toBe('a!\r\n\r\nb\r\n\r\nc?\r\n');
  });

  test.each([
    ['the same line changed differently', BASE.replace('First', 'My first'), BASE.replace('First', 'Their first')],
    ['lines next to each other', BASE.replace('- one', '- one, mine'), BASE.replace('- two', '- two, theirs')],
    ['different lines added at the same place', BASE + 'mine\n', BASE + 'theirs\n'],
    ['a line removed on one side and changed on the other', BASE.replace('Second paragraph.\n\n', ''), BASE.replace('Second', 'The second')],
  ])('%s need a person to choose', (_, mine, theirs) => {
    expect(mergeTexts(BASE, mine, theirs)).toBeNull();
  });
});

describe('mergeTexts on long notes and against another diff3', () => {
  const lines = (text) => text.split(/(?<=\n)/);

  test('a long note of short paragraphs and blank lines merges edits far apart, and refuses a rewrite', () => {
    const paragraphs = Array.from({ length: 10_000 }, (_, i) => `Paragraph ${i}.`);
    const base = paragraphs.join('\n\n') + '\n';
    const mine = base.replace('Paragraph 3.', 'Paragraph 3, mine.');
    const theirs = base.replace('Paragraph 9996.', 'Paragraph 9996, theirs.');
    expect(mergeTexts(base, mine, theirs)).toBe(mine.replace('Paragraph 9996.', 'Paragraph 9996, theirs.'));
    const rewritten = paragraphs.map((p) => p.toUpperCase()).join('\n\n') + '\n';
    expect(MAX_CHANGED_LINES).toBeLessThan(2 * paragraphs.length);
    expect(mergeTexts(base, mine, rewritten)).toBeNull();
  });

  // node-diff3 (Hunt and McIlroy's common subsequence; quadratic where lines
  // repeat) as the oracle: on small documents with repeated lines, the same
  // outcome, merged text or conflict, for random edits on both sides.
  test('gives what node-diff3 gives, over random edits of small documents', () => {
    const oracle = (base, mine, theirs) => {
      if (mine === theirs || theirs === base) return mine;
      if (mine === base) return theirs;
      let out = '';
      for (const region of diff3Merge(lines(mine), lines(base), lines(theirs))) {
        if (region.conflict) return null;
        out += region.ok.join('');
      }
      return out;
    };
    let seed = 7;
    const random = (n) => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return seed % n;
    };
    const pool = ['a\n', 'b\n', '\n', 'c\n', '\n'];
    const edited = (base) => {
      const out = [...base];
      for (let k = 1 + random(3); k > 0; k--) {
        const at = random(out.length + 1);
        const op = random(3);
        if (op === 0 || out.length === 0) out.splice(at, 0, pool[random(pool.length)]);
        else if (op === 1) out.splice(Math.min(at, out.length - 1), 1);
        else out[Math.min(at, out.length - 1)] = `x${random(9)}\n`;
      }
      return out.join('');
    };
    const differ = [];
    for (let round = 0; round < 3000; round++) {
      const base = Array.from({ length: 3 + random(8) }, () => pool[random(pool.length)]);
      const [o, mine, theirs] = [base.join(''), edited(base), edited(base)];
      if (mergeTexts(o, mine, theirs) !== oracle(o, mine, theirs)) differ.push([o, mine, theirs]);
    }
    expect(differ).toEqual([]);
  });
});
