import { describe, expect, test } from 'vitest';
import { sourceText } from '../../src/ui/document-view.js';

describe('source view text', () => {
  test.each([
    ['untouched CRLF text is the original', 'a\nb\n', 'a\r\nb\r\n', 'a\r\nb\r\n'],
    ['an edit keeps CRLF line ends', 'a\nb!\nc', 'a\r\nb\r\n', 'a\r\nb!\r\nc'],
    ['an edit of an LF file stays LF', 'a\nb!\n', 'a\nb\n', 'a\nb!\n'],
    ['a mixed file left untouched keeps its mix', 'a\nb\n', 'a\r\nb\n', 'a\r\nb\n'],
  ])('%s', (_, value, original, expected) => {
    expect(sourceText(value, original)).toBe(expected);
  });
});
