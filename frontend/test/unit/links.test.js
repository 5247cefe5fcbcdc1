import { describe, expect, test } from 'vitest';
import { imageUrl, resolveLink, resolvePath } from '../../src/folder/links.js';
import { createFollower, safeExternal } from '../../src/ui/link-bubble.js';

describe('where a link leads', () => {
  test.each([
    // href, from, expected
    ['other.md', 'notes/plan.md', { kind: 'document', name: 'notes/other.md', fragment: '', url: '#/notes/other.md' }],
    ['../x.md', 'notes/plan.md', { kind: 'document', name: 'x.md', fragment: '', url: '#/x.md' }],
    ['../notes/x.md', 'a/b/plan.md', { kind: 'document', name: 'a/notes/x.md', fragment: '', url: '#/a/notes/x.md' }],
    ['./sub/./y.md#Second part', 'plan.md', { kind: 'document', name: 'sub/y.md', fragment: 'Second part', url: '#/sub/y.md' }],
    ['/top.md', 'deep/down/plan.md', { kind: 'document', name: 'top.md', fragment: '', url: '#/top.md' }],
    ['my%20plan.md', 'notes/a.md', { kind: 'document', name: 'notes/my plan.md', fragment: '', url: '#/notes/my%20plan.md' }],
    ['caf%C3%A9.md?x=1#s%C3%A9', 'a.md', { kind: 'document', name: 'café.md', fragment: 'sé', url: '#/caf%C3%A9.md' }],
    // A "%" that starts no valid escape stays as written.
    ['100%.md', 'a.md', { kind: 'document', name: '100%.md', fragment: '', url: '#/100%25.md' }],
    ['img/plan.png', 'notes/a.md', { kind: 'file', name: 'notes/img/plan.png', url: 'files/notes/img/plan.png' }],
    ['a%2Fb.pdf', 'a.md', { kind: 'file', name: 'a/b.pdf', url: 'files/a/b.pdf' }],
    ['#heading', 'notes/a.md', { kind: 'anchor', fragment: 'heading' }],
    ['../notes/', 'notes/a.md', { kind: 'file', name: 'notes', url: 'files/notes' }],
    ['..', 'notes/a.md', { kind: 'anchor', fragment: '' }],
    ['../../x.md', 'notes/a.md', { kind: 'outside' }],
    ['https://example.com/a.md', 'a.md', { kind: 'external', url: 'https://example.com/a.md' }],
    ['//example.com/x', 'a.md', { kind: 'external', url: '//example.com/x' }],
    ['mailto:me@example.com', 'a.md', { kind: 'external', url: 'mailto:me@example.com' }],
    ['  spaced.md  ', 'a.md', { kind: 'document', name: 'spaced.md', fragment: '', url: '#/spaced.md' }],
  ])('%j from %j', (href, from, want) => {
    expect(resolveLink(href, from)).toEqual(want);
  });

  test('the listing decides what is a document', () => {
    const listed = new Set(['notes/README']);
    expect(resolveLink('README', 'notes/a.md', (n) => listed.has(n)).kind).toBe('document');
    expect(resolveLink('b.md', 'notes/a.md', () => false).kind).toBe('file');
  });

  test('a path is resolved segment by segment, and climbing above the top is refused', () => {
    expect(resolvePath('a/../b/./c', 'x/y.md')).toBe('x/b/c');
    expect(resolvePath('../../a', 'x/y.md')).toBeNull();
  });

  test.each([
    ['img/plan.png', 'notes/a.md', 'files/notes/img/plan.png'],
    ['../img/a b.png', 'notes/a.md', 'files/img/a%20b.png'],
    ['https://example.com/p.png', 'notes/a.md', 'https://example.com/p.png'],
    ['data:image/png;base64,AAAA', 'a.md', 'data:image/png;base64,AAAA'],
    ['../../x.png', 'a.md', '../../x.png'],
  ])('the image %j of %j is shown from %j', (src, from, want) => {
    expect(imageUrl(src, from)).toBe(want);
  });
});

describe('following a link', () => {
  const follower = () => {
    const done = [];
    const follow = createFollower({
      navigate: (name, opts) => done.push(['navigate', name, opts.fragment]),
      reveal: (fragment) => done.push(['reveal', fragment]),
      openTab: (url) => done.push(['tab', url]),
      say: (text) => done.push(['say', text]),
    });
    return { follow, done };
  };

  test('documents open here or in a new tab; files and outside addresses in a new tab', () => {
    const { follow, done } = follower();
    follow(resolveLink('x.md#Part', 'n/a.md'));
    follow(resolveLink('x.md', 'n/a.md'), { newTab: true });
    follow(resolveLink('pic.png', 'n/a.md'));
    follow(resolveLink('https://example.com/', 'n/a.md'));
    follow(resolveLink('#Part', 'n/a.md'));
    expect(done).toEqual([
      ['navigate', 'n/x.md', 'Part'],
      ['tab', '#/n/x.md'],
      ['tab', 'files/n/pic.png'],
      ['tab', 'https://example.com/'],
      ['reveal', 'Part'],
    ]);
  });

  test.each(['javascript:alert(1)', 'JAVASCRIPT:alert(1)', 'java\tscript:alert(1)', 'data:text/html,<script>1</script>', 'vbscript:x'])(
    'an address that runs script is not opened: %j',
    (href) => {
      const { follow, done } = follower();
      expect(safeExternal(href)).toBe(false);
      follow(resolveLink(href, 'a.md'));
      expect(done.map((d) => d[0])).toEqual(['say']);
    },
  );

  test('a path above the folder is explained, not followed', () => {
    const { follow, done } = follower();
    follow(resolveLink('../../x.md', 'a/b.md'));
    expect(done).toEqual([['say', 'The link leads outside the notes folder, so it is not opened.']]);
  });
});
