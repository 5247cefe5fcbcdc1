import { describe, expect, test } from 'vitest';
import { createMatcher } from '../../src/folder/fuzzy.js';

const NAMES = [
  'archive/2019/p-l-a-n.md',
  'misc/explanation.md',
  'notes/plan.md',
  'notes/plant care.md',
  'notes/project-plan.md',
  'people/alan.md',
  'plan.md',
  'planning/other.md',
];

const names = (found) => found.items.map((i) => i.name);

describe('quick open ranking', () => {
  test.each([
    // The whole name, then the same word as a segment, and scattered letters last.
    ['plan', ['plan.md', 'notes/plan.md'], ['archive/2019/p-l-a-n.md', 'people/alan.md']],
    // Letters at the starts of segments and words find the name they abbreviate.
    ['npp', ['notes/project-plan.md'], []],
    // Words in any order narrow to names holding all of them.
    ['care notes', ['notes/plant care.md'], []],
  ])('%j ranks %j first and %j last', (query, first, last) => {
    const got = names(createMatcher(NAMES)(query, 100));
    expect(got.slice(0, first.length)).toEqual(first);
    if (last.length) expect(got.slice(-last.length).sort()).toEqual([...last].sort());
  });

  // Letters taken at a later word start must leave room for the rest.
  test.each([
    ['readmemd', 'a/readme.md'],
    ['milkrdme', 'reading/milkdown/core/README.md'],
    ['ameeting', 'a/meeting-notes.md'],
    ['notesmd', 'notes/plan.md'],
  ])('%j finds %j, which holds its letters in order', (query, name) => {
    const [found] = createMatcher([name])(query, 1).items;
    expect(found?.name).toBe(name);
    expect(found.indexes.map((i) => name.toLowerCase()[i]).join('')).toBe(query);
  });

  test('no match gives nothing; an empty query gives the names as they are', () => {
    const match = createMatcher(NAMES);
    expect(match('zzz', 10)).toEqual({ total: 0, items: [] });
    expect(names(match('', 3))).toEqual(NAMES.slice(0, 3));
  });

  test('the matched characters are given, to mark them', () => {
    const [best] = createMatcher(NAMES)('plan', 1).items;
    expect(best).toEqual({ name: 'plan.md', indexes: [0, 1, 2, 3] });
  });

  test('typing on narrows the last matches and gives what a fresh search gives', () => {
    const typing = createMatcher(NAMES);
    for (const q of ['p', 'pl', 'pla', 'plan', 'plan ', 'plan c', 'pla']) {
      expect(typing(q, 100)).toEqual(createMatcher(NAMES)(q, 100));
    }
  });

  test('the limit cuts the list, not the total', () => {
    const found = createMatcher(NAMES)('a', 2);
    expect(found.items).toHaveLength(2);
    expect(found.total).toBeGreaterThan(2);
  });
});
