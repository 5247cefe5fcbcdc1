import { describe, expect, test } from 'vitest';
import { expectEach } from '../support/matches.js';
import { createCompletion, findWikilinks, linkIndex, newNoteName, resolveWikilink, targetFor } from '../../src/folder/wikilinks.js';

const listing = (names) => linkIndex(names.map((name) => ({ name, document: name.endsWith('.md') })));

describe('where a wikilink leads', () => {
  const index = listing([
    'B.md',
    'notes/B.md',
    'notes/deep/B.md',
    'other/B.md',
    'archive/x/B.md',
    'a/Maple syrup.md',
    'z/Maple syrup.md',
    'y/q/Maple syrup.md',
    'Case.md',
    'img/plan.png',
    'plan.png.md',
    'notes/Ünïcode Note.md',
  ]);
  test.each([
    // target, linking note, expected
    ['B', 'notes/c.md', 'notes/B.md'], // the linking note's own folder first
    ['B', 'other/c.md', 'other/B.md'],
    ['B', 'elsewhere/c.md', 'B.md'], // then the fewest folders
    ['B', 'c.md', 'B.md'],
    ['Maple syrup', 'q.md', 'a/Maple syrup.md'], // equal depth: name order
    ['Maple syrup', 'y/q/r.md', 'y/q/Maple syrup.md'],
    ['deep/B', 'c.md', 'notes/deep/B.md'], // a path names the folders it gives
    ['x/B', 'notes/c.md', 'archive/x/B.md'],
    ['notes/B', 'other/c.md', 'notes/B.md'],
    ['B.md', 'other/c.md', 'other/B.md'], // ".md" written out
    ['  B  ', 'c.md', 'B.md'], // spaces around the target
    ['maple SYRUP', 'q.md', 'a/Maple syrup.md'], // case ignored when nothing matches as written
    ['case', 'q.md', 'Case.md'],
    ['ünïcode note', 'q.md', 'notes/Ünïcode Note.md'],
    ['plan.png', 'q.md', 'img/plan.png'], // another ending names any file
    ['plan.png.md', 'q.md', 'plan.png.md'],
    ['/B', 'notes/c.md', 'B.md'], // from the top
    ['/deep/B', 'c.md', null],
    ['eB', 'q.md', null], // a whole segment, not the end of a name
    ['Nope', 'q.md', null],
    ['', 'q.md', null],
  ])('[[%s]] from %s', (target, from, want) => {
    expect(resolveWikilink(target, from, index)).toBe(want);
  });

  test('an exact match wins over a nearer one that differs in case', () => {
    const idx = listing(['notes/b.md', 'B.md']);
    expect(resolveWikilink('B', 'notes/c.md', idx)).toBe('B.md');
    expect(resolveWikilink('b', 'c.md', idx)).toBe('notes/b.md');
  });

  test('the shortest target that leads to a note, and the name an unresolved one creates', () => {
    expect(targetFor('notes/B.md', 'notes/c.md', index)).toBe('B');
    expect(targetFor('notes/B.md', 'c.md', index)).toBe('notes/B');
    expect(targetFor('notes/deep/B.md', 'c.md', index)).toBe('deep/B');
    expect(targetFor('a/Maple syrup.md', 'q.md', index)).toBe('Maple syrup');
    expect(targetFor('z/Maple syrup.md', 'q.md', index)).toBe('z/Maple syrup');
    expect(newNoteName('New idea', 'notes/c.md')).toBe('notes/New idea.md');
    expect(newNoteName('New idea.md', 'c.md')).toBe('New idea.md');
  });
});

describe('wikilinks in text', () => {
  test.each([
    ['see [[Note]] now', [{ start: 4, end: 12, target: 'Note', heading: '', label: '', embed: false }]],
    ['[[Note|the label]]', [{ start: 0, end: 18, target: 'Note', heading: '', label: 'the label' }]],
    ['[[Note#Part two|x]]', [{ target: 'Note', heading: 'Part two', label: 'x' }]],
    ['[[#Local]]', [{ target: '', heading: 'Local' }]],
    ['![[pic.png]]', [{ start: 0, end: 12, target: 'pic.png', embed: true }]],
    ['[[a]] and [[b]]', [{ target: 'a' }, { target: 'b' }]],
    ['[[ spaced ]]', [{ target: 'spaced', targetStart: 3, targetEnd: 9 }]],
    ['[[]] [[a\nb]] [[x] [a]]', []],
  ])('%j', (text, want) => {
    expectEach(findWikilinks(text), want);
  });
});

describe('completion', () => {
  const names = ['notes/Maple syrup.md', 'recipes/Pancakes.md', 'Map of the city.md', 'old/ample map.md', 'notes/B.md', 'B.md'];
  const index = listing(names);
  const complete = createCompletion(index, names, new Map([['recipes/Pancakes.md', ['Flapjacks', 'Hotcakes']]]));

  test('the quick-open order: a match at the start of the note’s own name first', () => {
    expect(complete('map', 'x.md').map((i) => i.label)).toEqual(['Map of the city', 'notes/Maple syrup', 'old/ample map']);
    expect(complete('ms', 'x.md')[0].label).toBe('notes/Maple syrup');
  });

  test('what goes in is the shortest target that leads to the note from where it is typed', () => {
    const b = complete('B', 'notes/here.md').filter((i) => i.name.endsWith('B.md'));
    expect(b.map((i) => [i.name, i.insert])).toEqual([
      ['B.md', '/B'], // "B" would lead to the nearer one
      ['notes/B.md', 'B'],
    ]);
    expect(complete('maple', 'x.md')[0].insert).toBe('Maple syrup');
  });

  test('aliases after the names, put in as target|alias', () => {
    const items = complete('cakes', 'x.md');
    expect(items.map((i) => i.label)).toEqual(['recipes/Pancakes', 'Hotcakes']);
    expect(items[1]).toMatchObject({ name: 'recipes/Pancakes.md', insert: 'Pancakes|Hotcakes', alias: 'Hotcakes' });
    expect(complete('flap', 'x.md')[0].insert).toBe('Pancakes|Flapjacks');
  });
});
