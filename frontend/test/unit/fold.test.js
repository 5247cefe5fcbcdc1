import { describe, expect, test } from 'vitest';
import { findFolded, fold } from '../../src/folder/fold.js';

describe('case folding as the search matches', () => {
  test.each([
    ['ÉCOLE', 'école'],
    ['Straße', 'strasse'],
    ['STRASSE', 'strasse'],
    ['ẞ', 'ss'],
    ['ſ', 's'],
    ['ΣΑΣ', 'σασ'],
    ['ﬁle', 'file'],
  ])('%s folds like %s', (a, b) => {
    expect(fold(a)).toBe(fold(b));
  });

  test('a precomposed é and e with a combining accent stay apart, as on the server', () => {
    expect(fold('caf\u00e9')).not.toBe(fold('cafe\u0301'));
  });

  test.each([
    ['The Straße is long', 'strasse', [[4, 10]]],
    ['STRASSE and straße', 'Straße', [[0, 7], [12, 18]]],
    ['no hit here', 'xyz', []],
    ['aaaa', 'aa', [[0, 2], [2, 4]]],
    // "ß" folds to two letters: a hit on one of them takes the whole character.
    ['Maße', 'as', [[1, 3]]],
    // Characters outside the basic plane keep their two code units.
    ['😀 Émoji 😀', 'émoji', [[3, 8]]],
    ['', 'a', []],
    ['text', '', []],
  ])('hits of %j for %j', (text, query, want) => {
    expect(findFolded(text, query)).toEqual(want);
  });
});
