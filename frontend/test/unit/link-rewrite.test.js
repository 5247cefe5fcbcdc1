import { describe, expect, test } from 'vitest';
import { applyEdits, linkEdits, movedListing, relativePath } from '../../src/folder/link-rewrite.js';
import { scanNote } from '../../src/folder/note-scan.js';
import { linkIndex } from '../../src/folder/wikilinks.js';

const NAMES = ['notes/B.md', 'notes/c.md', 'other/d.md', 'top.md', 'img/pic.png', 'notes/Maple syrup.md', 'elsewhere/B.md'];
const files = NAMES.map((name) => ({ name, document: name.endsWith('.md') }));

/** `text` of document `doc` after `from` moves to `to`. */
function rewrite(text, doc, from, to) {
  const before = linkIndex(files);
  const after = linkIndex(movedListing(files, from, to));
  const self = doc === from;
  return applyEdits(text, linkEdits(text, { doc: { before: doc, after: self ? to : doc }, moved: { from, to }, before, after }));
}

describe('links kept right when a note is renamed or moved', () => {
  test.each([
    // text, in document, moved from, to, expected text
    ['See [[B]].', 'notes/c.md', 'notes/B.md', 'notes/Bee.md', 'See [[Bee]].'],
    ['[[B|the label]] and [[B#Part two]] and ![[B]]', 'notes/c.md', 'notes/B.md', 'notes/Bee.md', '[[Bee|the label]] and [[Bee#Part two]] and ![[Bee]]'],
    ['[[ B ]]', 'notes/c.md', 'notes/B.md', 'notes/Bee.md', '[[ Bee ]]'],
    ['[[B.md]]', 'notes/c.md', 'notes/B.md', 'notes/Bee.md', '[[Bee.md]]'],
    ['[[notes/B]]', 'top.md', 'notes/B.md', 'notes/Bee.md', '[[notes/Bee]]'],
    // A move that leaves the name resolving to the note changes nothing.
    ['[[Maple syrup]]', 'top.md', 'notes/Maple syrup.md', 'other/Maple syrup.md', '[[Maple syrup]]'],
    // A [[B]] meaning another B stays; one meaning the moved note gets the path it now needs.
    ['[[B]]', 'elsewhere/x.md', 'notes/B.md', 'notes/Bee.md', '[[B]]'],
    ['[[B]]', 'notes/c.md', 'notes/B.md', 'other/B.md', '[[other/B]]'],
    ['[[b]]', 'notes/c.md', 'notes/B.md', 'notes/Bee.md', '[[Bee]]'],
    // Relative Markdown links, from other folders, with anchors and titles.
    ['[b](B.md)', 'notes/c.md', 'notes/B.md', 'notes/Bee.md', '[b](Bee.md)'],
    ['[b](../notes/B.md#part-two "Title")', 'other/d.md', 'notes/B.md', 'archive/B.md', '[b](../archive/B.md#part-two "Title")'],
    ['[b](notes/B.md)', 'top.md', 'notes/B.md', 'B.md', '[b](B.md)'],
    ['[b](/notes/B.md)', 'other/d.md', 'notes/B.md', 'x/B.md', '[b](/x/B.md)'],
    ['[b](./B.md?x=1)', 'notes/c.md', 'notes/B.md', 'notes/sub/B.md', '[b](sub/B.md?x=1)'],
    ['[b](<B.md>)', 'notes/c.md', 'notes/B.md', 'notes/my B.md', '[b](<my B.md>)'],
    ['[b](B.md)', 'notes/c.md', 'notes/B.md', 'notes/my B.md', '[b](my%20B.md)'],
    ['[m](Maple%20syrup.md)', 'notes/c.md', 'notes/Maple syrup.md', 'notes/Maple.md', '[m](Maple.md)'],
    ['[b][ref]\n\n[ref]: ../notes/B.md', 'other/d.md', 'notes/B.md', 'B.md', '[b][ref]\n\n[ref]: ../B.md'],
    // Links in code, other links and addresses stay.
    ['`[[B]]` and\n\n```\n[b](B.md)\n```\n', 'notes/c.md', 'notes/B.md', 'notes/Bee.md', '`[[B]]` and\n\n```\n[b](B.md)\n```\n'],
    ['[x](https://e.org/B.md) [y](#B) [z](c.md) [[c]]', 'notes/c.md', 'notes/B.md', 'notes/Bee.md', '[x](https://e.org/B.md) [y](#B) [z](c.md) [[c]]'],
    ['<!-- [[B]] --> [[Nope]] [n](missing.md)', 'notes/c.md', 'notes/B.md', 'notes/Bee.md', '<!-- [[B]] --> [[Nope]] [n](missing.md)'],
    // Front matter is not Markdown.
    ['---\nsee: "[[B]]"\n---\n[[B]]\n', 'notes/c.md', 'notes/B.md', 'notes/Bee.md', '---\nsee: "[[B]]"\n---\n[[Bee]]\n'],
    ['a [[B]]\r\nb [c](B.md)\r\n', 'notes/c.md', 'notes/B.md', 'notes/Bee.md', 'a [[Bee]]\r\nb [c](Bee.md)\r\n'],
    // The moved note's own relative links and images follow it; its wikilinks keep leading where they did.
    ['![p](../img/pic.png) [t](../top.md) [s](#x) [[c]]', 'notes/B.md', 'notes/B.md', 'other/deep/B.md', '![p](../../img/pic.png) [t](../../top.md) [s](#x) [[c]]'],
    ['[[B]] [[c]]', 'notes/B.md', 'notes/B.md', 'elsewhere/x/B.md', '[[B]] [[c]]'],,
    ['[me](B.md#x)', 'notes/B.md', 'notes/B.md', 'notes/Bee.md', '[me](Bee.md#x)'],
  ])('%j in %s, %s -> %s', (text, doc, from, to, want) => {
    expect(rewrite(text, doc, from, to)).toBe(want);
  });

  test('relative paths between folders', () => {
    expect(relativePath('a/b/c.md', 'a/x.md')).toBe('../x.md');
    expect(relativePath('c.md', 'a/b/x y.md')).toBe('a/b/x%20y.md');
    expect(relativePath('a/c.md', 'a/x#1.md')).toBe('x%231.md');
    expect(relativePath('a/c.md', 'a/x y.md', { bracketed: true })).toBe('x y.md');
  });
});

describe('what a note says of others', () => {
  test('links with their lines and the exact place of each target, tags and headings', () => {
    const text = '---\ntags: [x]\n---\n# Title #t1\n\nSee [[B|b]] and [c](../c.md "t").\n\n`#no` #yes/nested #123 https://e.org/#frag\n\n[r]: <a b.md>\n';
    const { links, tags, headings } = scanNote(text);
    expect(links.map((l) => [l.kind, l.target, text.slice(l.start, l.end), l.line])).toEqual([
      ['wiki', 'B', 'B', 6],
      ['markdown', '../c.md', '../c.md', 6],
      ['markdown', 'a b.md', 'a b.md', 10],
    ]);
    expect(tags.map((t) => [t.tag, t.line])).toEqual([
      ['t1', 4],
      ['yes/nested', 8],
    ]);
    expect(headings).toEqual([{ level: 1, text: 'Title #t1', line: 4 }]);
  });
});
