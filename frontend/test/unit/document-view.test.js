import { describe, expect, test } from 'vitest';
import { previewPart, sourceText } from '../../src/ui/document-view.js';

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

describe('preview of a large document', () => {
  const para = (i) => `paragraph ${i} ${'x'.repeat(90)}\n\n`;
  const body = Array.from({ length: 200 }, (_, i) => para(i)).join('');

  test('a small document is shown whole at once', () => {
    expect(previewPart('short\n')).toBeNull();
  });

  test('cut at a blank line after the size', () => {
    const head = previewPart(body, 1000);
    expect(head.length).toBeGreaterThanOrEqual(1000);
    expect(body.startsWith(head)).toBe(true);
    expect(body.slice(head.length - 1, head.length + 1)).toBe('\n\n'); // right before a blank line
  });

  test('never inside a fenced code block', () => {
    const fenced = '```\n' + 'code\n\n'.repeat(400) + '```\n\n' + body;
    const head = previewPart(fenced, 1000);
    // The blank lines inside the fence are passed: the cut comes after it closes.
    expect(head.length).toBeGreaterThan(fenced.indexOf('```\n\n'));
  });
});
