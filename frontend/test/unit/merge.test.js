import { describe, expect, test } from 'vitest';
import { mergeTexts } from '../../src/document/merge.js';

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
