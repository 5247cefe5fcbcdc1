// Notes that know each other, in Chromium: wikilinks shown, followed,
// completed and created, the panels of links, tags and headings, code,
// math and diagrams, renames that keep links, front matter as properties;
// and through all of it no byte of a note changes that was not asked for.
import fs from 'node:fs';
import path from 'node:path';
import { beforeEach, describe, expect, test } from 'vitest';
import { editorHarness } from '../support/editor-page.js';
import { startMockServer } from '../support/mock-server.js';

const h = editorHarness();
const { WAIT, readFile, status, editor, open, caretAfter, apiRequests } = h;
let page;
const put = (name, text) => {
  fs.mkdirSync(path.dirname(h.file(name)), { recursive: true });
  fs.writeFileSync(h.file(name), text);
};
/**
 * Skips a test that needs the server's index of links and tags when the
 * server answers those questions with its plain listing (it keeps none).
 */
async function needsIndex(ctx) {
  const body = await fetch(h.server.url + 'files/?tags')
    .then((r) => r.json())
    .catch(() => ({}));
  if (!('tags' in body)) ctx.skip();
}

beforeEach(() => {
  ({ page } = h);
  fs.rmSync(h.server.dataDir, { recursive: true, force: true });
  fs.mkdirSync(h.server.dataDir);
});

const MAPLE = '# Maple syrup\n\nFrom [[Trees|maple trees]], see [[recipes/Pancakes#Batter]] and [[Missing note]].\n\nEnd of `[[not a link]]` here.\n';

describe('wikilinks', () => {
  test('show as links, unresolved ones as such, and are saved as typed', async () => {
    put('notes/Maple syrup.md', MAPLE);
    put('notes/Trees.md', '# Trees\n');
    put('recipes/Pancakes.md', '# Pancakes\n\n## Batter\n\nFlour.\n');
    const requests = apiRequests();
    await open('notes/Maple syrup.md');
    const links = page.locator('#editor .wikilink:not(.wl-syntax)');
    await expect.poll(() => links.count(), WAIT).toBe(3);
    // Only the label (or the target) shows; the brackets wait for the caret.
    expect(await links.nth(0).innerText()).toBe('maple trees');
    expect(await links.nth(1).innerText()).toBe('recipes/Pancakes#Batter');
    await expect.poll(() => links.nth(2).getAttribute('class'), WAIT).toContain('unresolved');
    expect(await page.locator('#editor code .wikilink').count()).toBe(0);

    // An edit elsewhere keeps every byte of the links.
    await caretAfter('End of');
    await page.keyboard.type(' more');
    await expect.poll(() => readFile('notes/Maple syrup.md'), WAIT).toBe(MAPLE.replace('here.', 'here. more'));
    expect(requests.filter((m) => m === 'PUT')).toHaveLength(1);
  });

  test('a click follows a link to its heading; Ctrl+click opens a new tab; an unresolved one creates its note in the linking note’s folder', async () => {
    put('notes/Maple syrup.md', MAPLE);
    put('notes/Trees.md', '# Trees\n');
    put('recipes/Pancakes.md', '# Pancakes\n\n' + 'Filler.\n\n'.repeat(40) + '## Batter\n\nFlour.\n');
    await open('notes/Maple syrup.md');
    await page.locator('#editor .wikilink:not(.wl-syntax)', { hasText: 'recipes/Pancakes#Batter' }).click();
    await expect.poll(() => page.evaluate(() => location.hash), WAIT).toBe('#/recipes/Pancakes.md');
    await expect.poll(() => page.evaluate(() => window.getSelection().anchorNode?.parentElement?.closest('h2')?.textContent), WAIT).toBe('Batter');

    await open('notes/Maple syrup.md');
    const popup = page.context().waitForEvent('page');
    await page.locator('#editor .wikilink:not(.wl-syntax)', { hasText: 'maple trees' }).click({ modifiers: ['Control'] });
    const tab = await popup;
    await expect.poll(() => tab.url(), WAIT).toContain('#/notes/Trees.md');
    await tab.close();
    expect(await page.evaluate(() => location.hash)).toBe('#/notes/Maple%20syrup.md');

    await page.locator('#editor .wikilink:not(.wl-syntax)', { hasText: 'Missing note' }).click();
    await expect.poll(() => page.evaluate(() => location.hash), WAIT).toBe('#/notes/Missing%20note.md');
    expect(readFile('notes/Missing note.md')).toBe('');
    expect(readFile('notes/Maple syrup.md')).toBe(MAPLE);
  });

  test('[[ completes names and aliases, # the headings of the note named; the choice is the only text added', async () => {
    put('notes/Maple syrup.md', '---\naliases: [Sirop d’érable]\n---\n# Maple syrup\n');
    put('recipes/Pancakes.md', '# Pancakes\n\n## Batter\n\n## Cooking\n\nHot pan.\n');
    put('recipes/Waffles.md', '# Waffles\n');
    await open('recipes/Pancakes.md');
    await caretAfter('Hot pan.');
    await page.keyboard.type(' With [[mapl');
    const list = page.locator('.wl-completion');
    await expect.poll(() => list.locator('li').first().textContent(), WAIT).toContain('Maple syrup');
    await page.keyboard.press('Enter');
    await page.keyboard.type(' or [[sirop');
    await expect.poll(() => list.locator('li').first().textContent(), WAIT).toContain('Sirop d’érable');
    await page.keyboard.press('Tab');
    await page.keyboard.type(' then [[Waffles#');
    await expect.poll(() => list.locator('li').first().textContent(), WAIT).toBe('WafflesH1');
    await page.keyboard.press('Escape');
    await expect.poll(() => list.isVisible(), WAIT).toBe(false);
    for (let i = 0; i < '[[Waffles#'.length; i++) await page.keyboard.press('Backspace');
    await page.keyboard.type('[[#coo');
    await expect.poll(() => list.locator('li').first().textContent(), WAIT).toContain('Cooking');
    await page.keyboard.press('Enter');
    await expect
      .poll(() => readFile('recipes/Pancakes.md'), WAIT)
      .toBe('# Pancakes\n\n## Batter\n\n## Cooking\n\nHot pan. With [[Maple syrup]] or [[Maple syrup|Sirop d’érable]] then [[#Cooking]]\n');
  });
});

describe('the panel beside the note', () => {
  test('backlinks with their lines, unlinked mentions linked with one click, refreshed as the folder changes', async (ctx) => {
    await needsIndex(ctx);
    put('notes/Maple syrup.md', '# Maple syrup\n\nSweet.\n');
    put('recipes/Pancakes.md', '# Pancakes\n\nServe with [[Maple syrup]].\n');
    put('notes/Trees.md', '# Trees\n\nMaples give maple syrup in spring.\n');
    await open('notes/Maple syrup.md');
    await page.click('#tab-links');
    const pane = page.locator('#links');
    await expect.poll(() => pane.locator('.mention-note').first().textContent(), WAIT).toContain('recipes/Pancakes.md');
    expect(await pane.locator('.mention-line').first().textContent()).toBe('Serve with [[Maple syrup]].');
    const unlinked = pane.locator('.mention-note', { hasText: 'notes/Trees.md' });
    await expect.poll(() => unlinked.count(), WAIT).toBe(1);
    await unlinked.getByRole('button', { name: 'Link' }).click();
    await expect.poll(() => readFile('notes/Trees.md'), WAIT).toBe('# Trees\n\nMaples give [[Maple syrup|maple syrup]] in spring.\n');
    // Now a linked mention; and one written elsewhere shows without a reload.
    await expect.poll(() => pane.locator('.mention-note').count(), WAIT).toBe(2);
    put('other.md', 'About [[Maple syrup]] too.\n');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect.poll(() => pane.locator('.mention-note', { hasText: 'other.md' }).count(), WAIT).toBe(1);
    await pane.locator('.mention', { hasText: 'About' }).click();
    await expect.poll(() => page.evaluate(() => location.hash), WAIT).toBe('#/other.md');
    expect(readFile('notes/Maple syrup.md')).toBe('# Maple syrup\n\nSweet.\n');
  });

  test('outline of the headings: a click scrolls to one, the heading in view is marked', async () => {
    const filler = 'Filler text.\n\n'.repeat(30);
    put('long.md', `# Top\n\n${filler}## Middle\n\n${filler}### Deep\n\n${filler}## End\n\n${filler}`);
    await open('long.md');
    await page.click('#tab-outline');
    const items = page.locator('#outline li');
    await expect.poll(() => items.allTextContents(), WAIT).toEqual(['Top', 'Middle', 'Deep', 'End']);
    await expect.poll(() => page.locator('#outline li[aria-current]').textContent(), WAIT).toBe('Top');
    await items.nth(2).locator('button').click();
    await expect.poll(() => page.locator('#outline li[aria-current]').textContent(), WAIT).toBe('Deep');
    const top = await page.locator('#editor h3').evaluate((e) => e.getBoundingClientRect().top);
    expect(top).toBeGreaterThan(0);
    expect(top).toBeLessThan(800);
    // Typing a heading puts it in the outline.
    await caretAfter('Deep');
    await page.keyboard.press('Enter');
    await page.keyboard.type('## Added');
    await expect.poll(() => items.allTextContents(), WAIT).toEqual(['Top', 'Middle', 'Deep', 'Added', 'End']);
  });

  test('tags: styled in the text, counted and nested in the panel, a click lists the notes', async (ctx) => {
    await needsIndex(ctx);
    put('a.md', '---\ntags: [food]\n---\n# A #food\n\nSyrup #food/sweet and `#code` too.\n');
    put('b.md', 'Pancakes #food/sweet.\n');
    await open('a.md');
    await expect.poll(() => page.locator('#editor .tag-mark').allTextContents(), WAIT).toEqual(['#food', '#food/sweet']);
    await page.click('#tab-tags');
    const tree = page.locator('#tags .tag-tree');
    await expect.poll(() => tree.locator('button.tag').allTextContents(), WAIT).toEqual(['#food4', '#sweet2']);
    await tree.locator('button.tag[data-tag="food/sweet"]').click();
    await expect.poll(() => page.locator('#tags .tag-notes .note-name').allTextContents(), WAIT).toEqual(['a.md', 'b.md']);
    await page.locator('#tags .tag-notes .note-name', { hasText: 'b.md' }).click();
    await expect.poll(() => page.evaluate(() => location.hash), WAIT).toBe('#/b.md');
  });

  test('the stand-in server answers the index questions as the server does', async (ctx) => {
    await needsIndex(ctx);
    if (process.env.SCRIBBET_MOCK === '1') ctx.skip();
    put('a.md', '---\ntags: [food]\n---\n# A #food\n\nSyrup #Food/sweet, `#code`, [[#A]], \\#no, [[b]] [[b|again]] [x](https://e.org) [up](notes/c.md#x) #FOOD\n');
    put('b.md', 'See [[a]] #Food\n\n[[Missing]] and [self](#top)\n');
    put('notes/c.md', '## C\n\n[[A]] #food/sweet #café\n');
    const mock = await startMockServer({ dataDir: h.server.dataDir, distDir: path.resolve('dist') });
    try {
      for (const q of ['tags', 'tag=food', 'tag=%23Food%2Fsweet', 'links=a.md', 'links=b.md', 'links=notes%2Fc.md', 'headings=a.md', 'headings=notes%2Fc.md']) {
        const answer = async (base) => (await fetch(base + 'files/?' + q)).json();
        expect(await answer(`http://127.0.0.1:${mock.address().port}/`), q).toEqual(await answer(h.server.url));
      }
    } finally {
      mock.closeAllConnections?.();
      await new Promise((r) => mock.close(r));
    }
  });

  test('on a phone the panel lies over the note and gets out of the way when a note is chosen', async (ctx) => {
    await needsIndex(ctx);
    await page.setViewportSize({ width: 390, height: 800 });
    put('a.md', '# A\n\nSee [[b]].\n');
    put('b.md', '# B\n');
    await open('b.md');
    expect(await page.locator('#context').isVisible()).toBe(false);
    await page.click('#btn-context');
    await page.click('#tab-links');
    await expect.poll(() => page.locator('#links .mention-note').count(), WAIT).toBe(1);
    await page.locator('#links .mention').first().click();
    await expect.poll(() => page.evaluate(() => location.hash), WAIT).toBe('#/a.md');
    await expect.poll(() => page.locator('#context').isVisible(), WAIT).toBe(false);
  });
});

describe('code, math and diagrams', () => {
  const NOTE = [
    '# Sample',
    '',
    '```js',
    'const boil = (sap) => sap * 40; // litres',
    '```',
    '',
    'Inline $\\{a, b\\}$ and $e^{i\\pi}$; costs $5 and $6.',
    '',
    '$$',
    '\\begin{pmatrix} a & b \\\\ c & d \\end{pmatrix}',
    '$$',
    '',
    '```mermaid',
    'graph LR',
    '  Sap --> Syrup',
    '```',
    '',
    'Last line.',
    '',
  ].join('\n');

  test('highlighted, typeset and drawn on demand, kept byte for byte, the source shown on click', async () => {
    put('sample.md', NOTE);
    put('plain.md', '# Plain\n\nNo code here.\n');
    const loaded = [];
    page.on('request', (r) => loaded.push(new URL(r.url()).pathname));
    await open('plain.md');
    // A note without code, math or diagrams loads none of their code.
    expect(loaded.filter((p) => /katex|mermaid|common|highlight/i.test(p))).toEqual([]);

    const requests = apiRequests();
    await open('sample.md');
    await expect.poll(() => page.locator('#editor pre .hljs-keyword').first().textContent(), WAIT).toBe('const');
    expect(await page.locator('#editor pre .hljs-comment').textContent()).toBe('// litres');
    await expect.poll(() => page.locator('#editor .math-view .katex').count(), WAIT).toBe(3);
    // Escapes are typeset as written: the braces of \{a, b\} are there.
    expect(await page.locator('#editor .math-view').first().locator('annotation').textContent()).toBe('\\{a, b\\}');
    expect(await page.locator('#editor .math-display annotation').textContent()).toContain('\\\\ c');
    expect(await page.locator('#editor p', { hasText: 'costs' }).textContent()).toContain('costs $5 and $6.');
    await expect.poll(() => page.locator('#editor .mermaid-view svg').count(), WAIT).toBe(1);

    // A click on a formula shows its source to edit.
    await page.locator('#editor .math-view').nth(1).click();
    await expect.poll(() => page.locator('#editor .math-source.math-editing').textContent(), WAIT).toBe('$e^{i\\pi}$');
    await page.keyboard.press('Control+s');
    await expect.poll(() => status().getAttribute('class'), WAIT).toContain('flash');
    expect(requests).toEqual(['GET']);
    expect(readFile('sample.md')).toBe(NOTE);

    // An edit elsewhere leaves every one of them as it was.
    await caretAfter('Last line.');
    await page.keyboard.type(' More.');
    await expect.poll(() => readFile('sample.md'), WAIT).toBe(NOTE.replace('Last line.', 'Last line. More.'));
  });
});

describe('renames and moves keep the links', () => {
  const NOTES = {
    'notes/B.md': '# B\n\nSee [top](../top.md) and ![pic](img/p.png).\n',
    'notes/c.md': 'Wiki [[B]] and [[B#Part|label]], code `[[B]]`.\n',
    'other/d.md': 'Relative [b](../notes/B.md#part "T") here.\n',
    'top.md': 'Top [[notes/B]] and\n\n```\n[[B]]\n```\n',
    'untouched.md': 'Nothing about it.\n',
    'notes/img/p.png': 'png',
  };
  const renamedTo = {
    'notes/c.md': 'Wiki [[Bee]] and [[Bee#Part|label]], code `[[B]]`.\n',
    'other/d.md': 'Relative [b](../notes/Bee.md#part "T") here.\n',
    'top.md': 'Top [[notes/Bee]] and\n\n```\n[[B]]\n```\n',
  };

  test('rename: the links in three other notes updated, only their targets, and one Undo puts all back', async () => {
    for (const [name, text] of Object.entries(NOTES)) put(name, text);
    await open('notes/B.md');
    await page.click('#btn-rename');
    await page.locator('#name-input').fill('notes/Bee.md');
    await page.locator('#name-ok').click();
    await expect.poll(() => page.locator('#confirm-text').textContent(), WAIT).toContain('3 other notes');
    await page.locator('#confirm-ok').click();
    for (const [name, text] of Object.entries(renamedTo)) await expect.poll(() => readFile(name), WAIT).toBe(text);
    expect(readFile('notes/Bee.md')).toBe(NOTES['notes/B.md']);
    expect(readFile('notes/B.md')).toBeNull();
    expect(readFile('untouched.md')).toBe(NOTES['untouched.md']);

    await page.locator('#toast').getByRole('button', { name: 'Undo' }).click();
    await expect.poll(() => readFile('notes/B.md'), WAIT).toBe(NOTES['notes/B.md']);
    for (const name of Object.keys(renamedTo)) await expect.poll(() => readFile(name), WAIT).toBe(NOTES[name]);
    expect(readFile('notes/Bee.md')).toBeNull();
    await expect.poll(() => page.evaluate(() => location.hash), WAIT).toBe('#/notes/B.md');
  });

  test('a note dragged to another folder in the tree moves there, its own relative links and the links to it made right', async () => {
    for (const [name, text] of Object.entries(NOTES)) put(name, text);
    put('archive/keep.md', '');
    await open('untouched.md');
    const row = (text) => page.locator('#tree .tree-row', { hasText: text });
    // The folder may be open already (folders stay as they were left).
    if ((await row('notes').getAttribute('aria-expanded')) !== 'true') await row('notes').click();
    await row('B.md').dragTo(row('archive'));
    await expect.poll(() => page.locator('#confirm-text').textContent(), WAIT).toContain('3 links in 2 other notes and in the note itself');
    await page.locator('#confirm-ok').click();
    await expect.poll(() => readFile('archive/B.md'), WAIT).toBe('# B\n\nSee [top](../top.md) and ![pic](../notes/img/p.png).\n');
    expect(readFile('notes/B.md')).toBeNull();
    await expect.poll(() => readFile('other/d.md'), WAIT).toBe('Relative [b](../archive/B.md#part "T") here.\n');
    // [[B]] still leads to the one B there is.
    expect(readFile('notes/c.md')).toBe(NOTES['notes/c.md']);
    expect(readFile('top.md')).toBe('Top [[archive/B]] and\n\n```\n[[B]]\n```\n');
  });
});

describe('front matter as properties', () => {
  test('shown as rows above the note, each edit changing only its value in the file', async () => {
    const NOTE = '---\ntitle: Old title  # a comment\ntags:\n  - food\n  - "tree"\nmeta: {a: 1}\n---\n# Heading\n\nBody.\n';
    put('props.md', NOTE);
    const requests = apiRequests();
    await open('props.md');
    const rows = page.locator('#properties .property');
    await expect.poll(() => rows.locator('.property-key').allTextContents(), WAIT).toEqual(['title', 'tags', 'meta']);
    expect(await page.locator('#front-matter').isVisible()).toBe(false);
    expect(await rows.nth(2).locator('code').textContent()).toBe('{a: 1}');
    await page.keyboard.press('Control+s');
    await expect.poll(() => status().getAttribute('class'), WAIT).toContain('flash');
    expect(requests).toEqual(['GET']);

    await page.getByRole('textbox', { name: 'title' }).fill('New title');
    await page.keyboard.press('Enter');
    await expect.poll(() => readFile('props.md'), WAIT).toBe(NOTE.replace('Old title', 'New title'));
    await page.getByRole('textbox', { name: 'tags' }).fill('food, tree, sweet');
    await page.keyboard.press('Enter');
    await expect.poll(() => readFile('props.md'), WAIT).toBe(NOTE.replace('Old title', 'New title').replace('  - "tree"\n', '  - "tree"\n  - sweet\n'));
    await page.getByRole('button', { name: '+ Add property' }).click();
    await page.getByRole('textbox', { name: 'Property name' }).fill('status');
    await page.getByRole('textbox', { name: 'Property value' }).fill('draft');
    await page.keyboard.press('Enter');
    await expect.poll(() => readFile('props.md'), WAIT).toContain('meta: {a: 1}\nstatus: draft\n---\n# Heading\n\nBody.\n');
    await expect.poll(() => rows.locator('.property-key').allTextContents(), WAIT).toEqual(['title', 'tags', 'meta', 'status']);
  });
});
