// The edits people make every day, in Chromium against the server: typed
// into a list item, a table cell, a quote, a heading, two blocks before one
// save, a long note; typed Markdown that becomes what it means. The file
// changes by exactly what was typed.
import { describe, expect, test } from 'vitest';
import { editorHarness } from '../support/editor-page.js';

const h = editorHarness();
const { WAIT } = h;

/** Waits until the file `name` differs from `before` and the page says Saved; gives the file. */
async function savedAfter(name, before) {
  await expect.poll(() => h.readFile(name) !== before, WAIT).toBe(true);
  await expect.poll(() => h.status().textContent(), WAIT).toBe('Saved');
  return h.readFile(name);
}

const NOTE = [
  '## Open questions',
  '* Who owns the runbook? See [the wiki][Runbook].',
  '* Do we need `--force` in CI?  ',
  '  (two-space hard break above)',
  '   lazy continuation',
  '',
  '| Owner | Task | Due |',
  '|:------|-----:|:---:|',
  '| Ana | migrate &amp; test | Fri |',
  '| Chen | docs | Mon | extra |',
  '',
  '> Quote from the customer: "it *mostly* works".',
  '> Second line\\',
  '> and a hard break.',
  '',
  'A claim[^r].',
  '',
  '[^r]: The note, with a list:',
  '',
  '    - [`a`] first',
  '    - second',
  '',
  '[Runbook]: https://wiki.example.org/Runbook "The runbook"',
  '',
].join('\n');

describe('typing where people type', () => {
  // [where, the text the caret goes after, typed, the line after]
  test.each([
    ['a list item', 'Who owns the', ' Ana', '* Who owns the Ana runbook? See [the wiki][Runbook].'],
    ['a table cell', 'migrate & test', ' all', '| Ana | migrate &amp; test all | Fri |'],
    ['a quote', 'and a hard break.', ' Yes', '> and a hard break. Yes'],
    ['a heading', 'Open questions', ' (May)', '## Open questions (May)'],
    ['a list in a footnote', 'second', ' point', '    - second point'],
  ])('%s: the file gets only what was typed', async (_where, after, typed, line) => {
    h.writeFile('note.md', NOTE);
    await h.open('note.md');
    await h.caretAt(after);
    await h.page.keyboard.type(typed);
    const saved = await savedAfter('note.md', NOTE);
    const lines = NOTE.split('\n');
    const i = lines.findIndex((l) => l.replace('&amp;', '&').includes(after.replace('&amp;', '&')));
    lines[i] = line;
    expect(saved).toBe(lines.join('\n'));
  });

  test('two neighbouring blocks typed into before one save', async () => {
    const text = '## H\n\n* a [x][] here\n* b\n\n[x]: https://x.org\n';
    h.writeFile('two.md', text);
    await h.open('two.md');
    const puts = [];
    h.page.on('request', (r) => r.method() === 'PUT' && puts.push(r.url()));
    await h.caretAt('H');
    await h.page.keyboard.type('ead');
    await h.caretAt('b');
    await h.page.keyboard.type(' too');
    const saved = await savedAfter('two.md', text);
    expect(saved).toBe('## Head\n\n* a [x][] here\n* b too\n\n[x]: https://x.org\n');
    expect(puts.length).toBe(1);
  });

  test('Enter in the middle of an item: the text after it keeps its bytes in the new item', async () => {
    const text = '- see &amp; [x][] and <https://x.org> here\n- last\n\n[x]: /x\n';
    h.writeFile('split.md', text);
    await h.open('split.md');
    await h.caretAt('see ');
    await h.page.keyboard.press('Enter');
    const saved = await savedAfter('split.md', text);
    expect(saved).toBe('- see \n- &amp; [x][] and <https://x.org> here\n- last\n\n[x]: /x\n');
  });
});

describe('a long note', () => {
  test('a reference link defined after a footnote is a link, and typing after it adds only what was typed', async () => {
    const filler = Array.from({ length: 300 }, (_, i) => `Paragraph ${i} of the long note, with words enough to make it long.`).join('\n\n');
    const text = `See the [wiki page][V8] now.\n\n${filler}\n\n[^1]: On macOS\n\n[V8]: https://v8.dev/docs\n`;
    expect(text.length).toBeGreaterThan(17_000);
    h.writeFile('long.md', text);
    await h.open('long.md');
    const link = h.page.locator('#editor a', { hasText: 'wiki page' });
    await expect.poll(() => link.count(), WAIT).toBe(1);
    await h.caretAt('now.');
    await h.page.keyboard.type(' x');
    expect(await savedAfter('long.md', text)).toBe(text.replace('now.', 'now. x'));
    expect(await link.getAttribute('href')).toBe('https://v8.dev/docs');
  });
});

describe('typed Markdown becomes what it means', () => {
  test('an image, emphasis, inline HTML, a heading and a table, each saved as typed', async () => {
    h.writeFile('typed.md', 'Start.\n');
    await h.open('typed.md');
    await h.caretAt('Start.');
    const { keyboard } = h.page;
    const editor = h.editor();
    await keyboard.press('Enter');
    await keyboard.type('An ![alt](p.png) and *it* and <kbd>K</kbd>.');
    await expect.poll(() => editor.locator('img[alt="alt"]').count(), WAIT).toBe(1);
    await expect.poll(() => editor.locator('em', { hasText: 'it' }).count(), WAIT).toBe(1);
    await keyboard.press('Enter');
    await keyboard.type('# Title');
    await keyboard.press('Enter');
    await keyboard.type('| a | b |');
    await keyboard.press('Enter');
    await keyboard.type('1');
    await expect.poll(() => editor.locator('h1', { hasText: 'Title' }).count(), WAIT).toBe(1);
    await expect.poll(() => editor.locator('table th').count(), WAIT).toBe(2);
    const saved = await savedAfter('typed.md', 'Start.\n');
    expect(saved).toBe('Start.\n\nAn ![alt](p.png) and *it* and <kbd>K</kbd>.\n\n# Title\n\n| a | b |\n| - | - |\n| 1  |   |\n');
  });

  test('front matter typed on the first line of a new note shows as properties above it', async () => {
    h.writeFile('props.md', '');
    await h.open('props.md');
    await h.editor().click();
    const { keyboard } = h.page;
    await keyboard.type('---');
    await keyboard.press('Enter');
    await keyboard.type('title: Plan');
    await keyboard.press('Enter');
    await keyboard.type('---');
    await expect.poll(() => h.page.locator('#properties .property-key').allTextContents(), WAIT).toEqual(['title']);
    await keyboard.press('Enter');
    await keyboard.type('Body.');
    await expect.poll(() => h.editor().textContent(), WAIT).toBe('Body.');
    const saved = await savedAfter('props.md', '');
    expect(saved).toBe('---\n\ntitle: Plan\n\n---\nBody.\n');
  });
});
