import { describe, expect, test } from 'vitest';
import { ancestors, buildTree, compareNames, visibleRows } from '../../src/folder/tree.js';

const entry = (name, document = name.endsWith('.md')) => ({ name, size: 1, modified: '2026-12-21T13:55:59.123Z', document });
const rowsOf = (names, open) =>
  visibleRows(buildTree(names.map((n) => entry(n))), (p) => open.includes(p)).map(
    (r) => `${'  '.repeat(r.depth)}${r.kind === 'folder' ? (r.open ? 'v ' : '> ') : ''}${r.name}`,
  );

describe('the folder tree', () => {
  const names = ['b.md', 'notes/2026/jan.md', 'notes/plan.md', 'a.png', 'notes/10.md', 'notes/9.md', 'Attic/old.md', 'notes/2026/feb.md'];

  test('folders come before files, each in natural order, open folders show their rows', () => {
    expect(rowsOf(names, ['notes', 'notes/2026'])).toEqual([
      '> Attic',
      'v notes',
      '  v 2026',
      '    feb.md',
      '    jan.md',
      '  9.md',
      '  10.md',
      '  plan.md',
      'a.png',
      'b.md',
    ]);
  });

  test('a closed folder hides everything under it, even folders marked open', () => {
    expect(rowsOf(names, ['notes/2026'])).toEqual(['> Attic', '> notes', 'a.png', 'b.md']);
  });

  test('folders that hold only folders appear, and rows carry the listing entry', () => {
    const root = buildTree([entry('a/b/c/deep.md'), entry('a/b/c/pic.jpg')]);
    const rows = visibleRows(root, () => true);
    expect(rows.map((r) => [r.kind, r.path, r.depth])).toEqual([
      ['folder', 'a', 0],
      ['folder', 'a/b', 1],
      ['folder', 'a/b/c', 2],
      ['file', 'a/b/c/deep.md', 3],
      ['file', 'a/b/c/pic.jpg', 3],
    ]);
    expect(rows[3].entry.document).toBe(true);
    expect(rows[4].entry.document).toBe(false);
  });

  test('names that differ only in case both stay, in a fixed order', () => {
    expect(rowsOf(['Plan.md', 'plan.md', 'PLAN.md'], [])).toEqual(['PLAN.md', 'Plan.md', 'plan.md']);
    expect(compareNames('a', 'A')).not.toBe(0);
  });

  test.each([
    ['plan.md', []],
    ['a/plan.md', ['a']],
    ['a/b/c.md', ['a', 'a/b']],
  ])('the folders holding %s', (name, want) => {
    expect(ancestors(name)).toEqual(want);
  });
});
