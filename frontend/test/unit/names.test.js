import { describe, expect, test } from 'vitest';
import { apiUrl, conflictCopyName, folderOf, hashFor, nameFromHash, nameProblem } from '../../src/document/names.js';

describe('nameProblem follows the API route rule', () => {
  test.each([
    'a.md',
    'notes/plan.md',
    'xymd', // any character may stand before "md"
    '..md', // a name, not a parent reference
    'my notes.md',
    'é.md',
    'deep/er/still/x.md',
    'a\rb.md', // a carriage return is let through by the server
  ])('accepts %j', (name) => {
    expect(nameProblem(name)).toBeNull();
  });

  test.each([
    ['', /Type a name/],
    ['   ', /Type a name/],
    ['.md', /four characters/],
    ['émd', /four characters/], // three characters, four bytes
    ['plan.txt', /end in \.md/],
    ['plan.MD', /end in \.md/],
    ['/plan.md', /begin with/],
    ['notes/', /end with/],
    ['a//b.md', /"\/\/"/],
    ['./a.md', /"\." or "\.\."/],
    ['x/../a.md', /"\." or "\.\."/],
    ['a\nb.md', /line break/],
    ['a\0b.md', /NUL/],
    ['\uD800x.md', /broken character/],
  ])('refuses %j', (name, message) => {
    expect(nameProblem(name)).toMatch(message);
  });
});

describe('URLs', () => {
  test.each([
    ['a.md', 'api/a.md'],
    ['notes/plan.md', 'api/notes/plan.md'],
    ['my notes.md', 'api/my%20notes.md'],
    ['été/ß.md', 'api/%C3%A9t%C3%A9/%C3%9F.md'],
    ['a?b#c%.md', 'api/a%3Fb%23c%25.md'],
  ])('apiUrl(%j) is %s', (name, url) => {
    expect(apiUrl(name)).toBe(url);
  });

  test.each(['a.md', 'notes/plan.md', 'my notes/été #1.md', 'a%20b.md'])(
    'the hash of %j reads back the same name',
    (name) => {
      expect(nameFromHash(hashFor(name))).toBe(name);
    },
  );

  test('a hash without a name, or with a broken escape, names nothing', () => {
    expect(nameFromHash('')).toBeNull();
    expect(nameFromHash('#/')).toBeNull();
    expect(nameFromHash('#plan.md')).toBeNull();
    expect(nameFromHash('#/%E0%A4%A.md')).toBeNull();
  });

  test('folderOf', () => {
    expect(folderOf('a.md')).toBe('');
    expect(folderOf('notes/2024/plan.md')).toBe('notes/2024');
  });
});

describe('conflictCopyName', () => {
  const when = new Date(2026, 11, 21, 13, 55, 59);
  test.each([
    ['plan.md', 1, 'plan (conflict 2026-12-21 135559).md'],
    ['plan.md', 2, 'plan (conflict 2026-12-21 135559) 2.md'],
    ['notes/plan.md', 3, 'notes/plan (conflict 2026-12-21 135559) 3.md'],
    ['v1.2/notes.v2.md', 1, 'v1.2/notes.v2 (conflict 2026-12-21 135559).md'],
    ['paper.rmd', 1, 'paper (conflict 2026-12-21 135559).rmd'],
    ['xymd', 1, 'xymd (conflict 2026-12-21 135559).md'], // no ending of its own: one is added
    ['v1.2/readmemd', 1, 'v1.2/readmemd (conflict 2026-12-21 135559).md'], // a dot in the folder only
    ['..md', 1, '. (conflict 2026-12-21 135559).md'],
  ])('%s, copy %i', (name, n, copy) => {
    expect(conflictCopyName(name, when, n)).toBe(copy);
    expect(nameProblem(copy)).toBeNull();
  });

  test('the local time, each field two digits', () => {
    expect(conflictCopyName('a.md', new Date(2027, 0, 2, 3, 4, 5))).toBe('a (conflict 2027-01-02 030405).md');
  });
});
