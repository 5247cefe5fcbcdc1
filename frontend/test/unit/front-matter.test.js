import { describe, expect, test } from 'vitest';
import { frontMatterRange, readFrontMatter, setFrontMatterList, setFrontMatterValue } from '../../src/folder/front-matter.js';

describe('front matter changed one value at a time', () => {
  test.each([
    // text, key, value, expected
    ['---\ntitle: Old  # keep\nn: 1\n---\nBody\n', 'title', 'New', '---\ntitle: New  # keep\nn: 1\n---\nBody\n'],
    ['---\ntitle: "Old"\n---\n', 'title', 'New', '---\ntitle: New\n---\n'],
    ['---\ntitle: Old\n---\n', 'title', 'a: b', '---\ntitle: "a: b"\n---\n'],
    ['---\ntitle: Old\n---\n', 'title', '#no comment', '---\ntitle: "#no comment"\n---\n'],
    ['---\nn: 1\n---\n', 'n', '2', '---\nn: 2\n---\n'],
    ['---\ndone: false\n---\n', 'done', 'true', '---\ndone: true\n---\n'],
    ['---\ntitle:\nx: 1\n---\n', 'title', 'Now', '---\ntitle: Now\nx: 1\n---\n'],
    ['---\nx: 1\n---\nBody\n', 'added', 'yes', '---\nx: 1\nadded: yes\n---\nBody\n'],
    ['\uFEFF---\r\ntitle: Old\r\n---\r\nBody\r\n', 'title', 'New', '\uFEFF---\r\ntitle: New\r\n---\r\nBody\r\n'],
    ['---\ntitle: Old\n...\nBody\n', 'title', 'New', '---\ntitle: New\n...\nBody\n'],
  ])('%j: %s = %j', async (text, key, value, want) => {
    expect(await setFrontMatterValue(text, key, value)).toBe(want);
  });

  test.each([
    ['---\ntags: [a, b]\n---\n', ['a', 'c'], '---\ntags: [a, c]\n---\n'],
    ['---\ntags: [a, b]\n---\n', ['a', 'b', 'c d'], '---\ntags: [a, b, c d]\n---\n'],
    ['---\ntags:\n  - a\n  - "b"\nx: 1\n---\n', ['a', 'b', 'z'], '---\ntags:\n  - a\n  - "b"\n  - z\nx: 1\n---\n'],
    ['---\ntags: [a, "b"]\n---\n', ['a', 'b', 'c'], '---\ntags: [a, "b", c]\n---\n'],
    ['---\ntags:\n- a\n- b\n---\n', ['b'], '---\ntags:\n- b\n---\n'],
    ['---\ntags:\n  - a # first\n  - b\n---\n', ['a', 'c'], '---\ntags:\n  - a # first\n  - c\n---\n'],
  ])('list %j to %j', async (text, items, want) => {
    expect(await setFrontMatterList(text, 'tags', items)).toBe(want);
  });

  test('what is not a mapping, or no front matter, is not changed', async () => {
    expect(await setFrontMatterValue('---\n- a\n---\n', 'x', '1')).toBeNull();
    expect(await setFrontMatterValue('---\na: [1\n---\n', 'a', '1')).toBeNull();
    expect(await setFrontMatterValue('No front matter\n', 'a', '1')).toBeNull();
    expect(frontMatterRange('+++\na = 1\n+++\n')).toBeNull();
    expect((await readFrontMatter('---\naliases: [x]\n---\n')).data).toEqual({ aliases: ['x'] });
  });
});
