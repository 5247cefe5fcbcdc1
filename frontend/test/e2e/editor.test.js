// The editor in Chromium against the real server: documents go to disk as
// Markdown and come back, untouched blocks keep their bytes, and failures and
// conflicts are shown instead of overwriting anything.
import fs from 'node:fs';
import { beforeEach, describe, expect, test } from 'vitest';
import { editorHarness } from '../support/editor-page.js';

const h = editorHarness();
const { WAIT, file, readFile, writeFile, status, editor, hashOf, open, caretAfter, apiRequests, createViaDialog } = h;
let server;
let browser;
let page;
beforeEach(() => {
  ({ server, browser, page } = h);
});

describe('documents', () => {
  test('create, type, saved on disk as Markdown, and back after a reload', async () => {
    await createViaDialog('first.md');
    await editor().waitFor();
    await expect.poll(() => readFile('first.md'), WAIT).toBe('');
    await editor().click();
    await page.keyboard.type('# Shopping');
    await page.keyboard.press('Enter');
    await page.keyboard.type('Buy **milk** and eggs');
    await expect.poll(() => readFile('first.md'), WAIT).toBe('# Shopping\n\nBuy **milk** and eggs\n');
    await expect.poll(() => status().textContent(), WAIT).toBe('Saved');

    // Everything saved: leaving asks nothing.
    const dialogs = [];
    page.on('dialog', (d) => {
      dialogs.push(d.type());
      d.accept();
    });
    await page.reload();
    expect(dialogs).toEqual([]);
    await expect(page.locator('#editor h1').textContent()).resolves.toBe('Shopping');
    await expect(page.locator('#editor strong').textContent()).resolves.toBe('milk');
    expect(await page.title()).toContain('first.md');
  });

  test('a document that is only opened and saved is never written', async () => {
    const raw = 'Title\n=====\n\n+ one\n+ two\n\n|a|b|\n|-|-|\n|1|2|\n\nsee [x]\n\n[x]: /y\n';
    writeFile('untouched.md', raw);
    const requests = apiRequests();
    await open('untouched.md');
    await page.keyboard.press('Control+s');
    await expect.poll(() => status().getAttribute('class'), WAIT).toContain('flash');
    expect(requests).toEqual(['GET']);
    expect(readFile('untouched.md')).toBe(raw);
  });

  test('editing a table cell changes only that row', async () => {
    const raw = '# Prices\r\n\r\n* apples\r\n* pears\r\n\r\n|item|price|\r\n|:--|--:|\r\n|tea|3|\r\n|milk|2|\r\n';
    writeFile('table.md', raw);
    await open('table.md');
    await page.locator('#editor td', { hasText: 'tea' }).click();
    await page.keyboard.press('End');
    await page.keyboard.type(' green');
    await expect.poll(() => readFile('table.md'), WAIT).not.toBe(raw);
    const lines = readFile('table.md').split('\r\n');
    const before = raw.split('\r\n');
    expect(lines.length).toBe(before.length);
    // The header, the list and the CRLF line ends stay; the table is the edited block.
    expect(lines.slice(0, 5)).toEqual(before.slice(0, 5));
    expect(lines.join('\n')).toMatch(/\|\s*tea green\s*\|\s*3\s*\|/);
    expect(lines.join('\n')).toMatch(/\|\s*milk\s*\|\s*2\s*\|/);

    // A row added from the toolbar takes the caret; filled with the keyboard.
    await page.locator('#editor td', { hasText: 'milk' }).click();
    await page.getByRole('button', { name: 'Add a table row below' }).click();
    await page.keyboard.type('honey');
    await page.keyboard.press('Tab');
    await page.keyboard.type('7');
    await expect.poll(() => readFile('table.md'), WAIT).toMatch(/\|\s*honey\s*\|\s*7\s*\|\r\n$/);
    expect(readFile('table.md').split('\r\n').slice(0, 5)).toEqual(before.slice(0, 5));
  });

  test('rename moves the text to the new name and removes the old file', async () => {
    writeFile('old name.md', 'keep *this*\n');
    await open('old name.md');
    await page.getByRole('button', { name: 'Rename' }).click();
    await page.locator('#name-input').fill('taken.md');
    writeFile('taken.md', 'someone else\n');
    await page.locator('#name-ok').click();
    await expect.poll(() => page.locator('#name-error').textContent(), WAIT).toMatch(/already exists/);
    // A name the server refuses is told in the dialog, which stays open with it.
    await page.locator('#name-input').fill('nowhere/new name.md');
    await page.locator('#name-ok').click();
    await expect.poll(() => page.locator('#name-error').textContent(), WAIT).toMatch(/folder "nowhere" must exist/);
    expect(await page.locator('#name-input').inputValue()).toBe('nowhere/new name.md');
    expect(readFile('old name.md')).toBe('keep *this*\n');
    await page.locator('#name-input').fill('new name.md');
    await page.locator('#name-ok').click();
    await expect.poll(() => page.evaluate(() => location.hash), WAIT).toBe(hashOf('new name.md'));
    await expect.poll(() => readFile('new name.md'), WAIT).toBe('keep *this*\n');
    expect(readFile('old name.md')).toBeNull();
    expect(readFile('taken.md')).toBe('someone else\n');
  });

  test('delete asks first, and undo brings the document back with its bytes', async () => {
    const raw = '* one\n* two\n\nno final newline';
    writeFile('doomed.md', raw);
    await open('doomed.md');
    await page.getByRole('button', { name: 'Delete' }).click();
    await page.locator('#dlg-confirm').getByRole('button', { name: 'Cancel' }).click();
    expect(readFile('doomed.md')).toBe(raw);

    await page.getByRole('button', { name: 'Delete' }).click();
    await page.locator('#confirm-ok').click();
    await expect.poll(() => readFile('doomed.md'), WAIT).toBeNull();
    await page.locator('#toast').getByRole('button', { name: 'Undo' }).click();
    await expect.poll(() => readFile('doomed.md'), WAIT).toBe(raw);
    await editor().waitFor();
    await expect(editor().textContent()).resolves.toContain('no final newline');
  });

  test('a name with a space and non-ASCII characters, in a folder', async () => {
    fs.mkdirSync(file('my notes'));
    const name = 'my notes/café über.md';
    await createViaDialog(name);
    await editor().waitFor();
    await editor().click();
    await page.keyboard.type('Grüße');
    await expect.poll(() => readFile(name), WAIT).toBe('Grüße\n');
    await page.reload();
    await expect.poll(() => editor().textContent(), WAIT).toBe('Grüße');
    expect(await page.locator('#doc-name').textContent()).toBe(name);
  });

  test('a byte order mark stays, and a file that is not UTF-8 is not opened', async () => {
    fs.writeFileSync(file('bom.md'), '\uFEFF# T\r\n\r\npara\r\n');
    await open('bom.md');
    await caretAfter('para');
    await page.keyboard.type('!');
    await expect.poll(() => readFile('bom.md'), WAIT).toBe('\uFEFF# T\r\n\r\npara!\r\n');

    const latin1 = Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x0a]); // "café" in Latin-1
    fs.writeFileSync(file('latin1.md'), latin1);
    await page.goto(server.url + hashOf('latin1.md'));
    await expect.poll(() => page.locator('#welcome-text').textContent(), WAIT).toMatch(/not UTF-8/);
    expect(fs.readFileSync(file('latin1.md')).equals(latin1)).toBe(true);
  });

  test('names are checked before any request, and a missing folder is named', async () => {
    await page.goto(server.url);
    const requests = apiRequests();
    await page.getByRole('button', { name: 'New', exact: true }).click();
    await page.locator('#name-input').fill('bad//name.md');
    await page.locator('#name-ok').click();
    await expect.poll(() => page.locator('#name-error').textContent(), WAIT).toMatch(/"\/\/"/);
    expect(requests).toEqual([]);

    await page.locator('#name-input').fill('nowhere/plan.md');
    await page.locator('#name-ok').click();
    await expect.poll(() => page.locator('#name-error').textContent(), WAIT).toMatch(/folder "nowhere" must exist/);
    expect(fs.existsSync(file('nowhere'))).toBe(false);
  });
});

describe('saving against trouble', () => {
  test('a change made behind the editor is not overwritten: keep mine or take theirs', async () => {
    writeFile('shared.md', 'first\n\nsecond\n');
    await open('shared.md');
    await h.typeWhileChanged('shared.md', 'second', ' mine', 'first\n\nsecond, edited elsewhere\n');
    await expect.poll(() => status().textContent(), WAIT).toMatch(/Changed elsewhere/);
    expect(readFile('shared.md')).toBe('first\n\nsecond, edited elsewhere\n');

    await page.getByRole('button', { name: 'Compare side by side' }).click();
    await expect(page.locator('#compare-theirs').textContent()).resolves.toContain('edited elsewhere');
    await expect(page.locator('#compare-mine').textContent()).resolves.toContain('second mine');
    await page.locator('#compare-theirs-btn').click();
    await expect.poll(() => editor().textContent(), WAIT).toContain('edited elsewhere');
    expect(readFile('shared.md')).toBe('first\n\nsecond, edited elsewhere\n');

    // Once more, keeping mine this time.
    await h.typeWhileChanged('shared.md', 'first', ' again', 'replaced\n');
    await expect.poll(() => status().textContent(), WAIT).toMatch(/Changed elsewhere/);
    await page.getByRole('button', { name: 'Keep mine' }).click();
    await expect.poll(() => readFile('shared.md'), WAIT).toBe('first again\n\nsecond, edited elsewhere\n');
  });

  test('a refused save is shown with its reason, and retried', async () => {
    writeFile('refused.md', 'text\n');
    await open('refused.md');
    let refuse = true;
    await page.route('**/api/refused.md', (route) =>
      route.request().method() === 'PUT' && refuse
        ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"failed to update file"}\n' })
        : route.continue(),
    );
    await caretAfter('text');
    await page.keyboard.type(' more');
    await expect.poll(() => status().textContent(), WAIT).toMatch(/^Not saved: Could not save "refused.md"/);
    expect(readFile('refused.md')).toBe('text\n');
    refuse = false;
    await page.getByRole('button', { name: 'Retry' }).click();
    await expect.poll(() => readFile('refused.md'), WAIT).toBe('text more\n');
  });

  test('with the server gone, changes wait and are saved when it is back', async () => {
    writeFile('offline.md', 'one\n');
    await open('offline.md');
    await server.stop();
    try {
      await caretAfter('one');
      await page.keyboard.type(' two');
      await expect.poll(() => status().textContent(), WAIT).toMatch(/^Offline/);
    } finally {
      await server.restart();
    }
    await expect.poll(() => readFile('offline.md'), { ...WAIT, timeout: 45_000 }).toBe('one two\n');
  });

  test('changes that never reached the server are offered back after a reload', async () => {
    writeFile('crash.md', 'before\n');
    await open('crash.md');
    await page.route('**/api/crash.md', (route) =>
      route.request().method() === 'PUT' ? route.abort() : route.continue(),
    );
    await caretAfter('before');
    await page.keyboard.type(' lost?');
    await expect.poll(() => status().textContent(), WAIT).toMatch(/^Offline/);
    await page.unrouteAll();
    // Leave without saving: the page asks first.
    const dialogs = [];
    page.on('dialog', (d) => {
      dialogs.push(d.type());
      d.accept();
    });
    await page.reload();
    expect(dialogs).toEqual(['beforeunload']);
    await editor().waitFor();
    await page.getByRole('button', { name: 'Restore them' }).click();
    await expect.poll(() => readFile('crash.md'), WAIT).toBe('before lost?\n');
  });

  test('a second tab on the same document takes the first tab’s save', async () => {
    writeFile('tabs.md', 'shared text\n');
    await open('tabs.md');
    const other = await browser.context.newPage();
    try {
      await other.goto(server.url + hashOf('tabs.md'));
      await other.locator('#editor .ProseMirror').waitFor();
      await expect.poll(() => page.locator('.banner[data-key="tabs"]').count(), WAIT).toBe(1);
      await caretAfter('shared text');
      await page.keyboard.type(' from one');
      await expect.poll(() => readFile('tabs.md'), WAIT).toBe('shared text from one\n');
      await expect.poll(() => other.locator('#editor').textContent(), WAIT).toContain('from one');
    } finally {
      await other.close();
    }
  });
});

describe('views', () => {
  test('the source view shows the file and edits there are saved as typed', async () => {
    writeFile('src.md', '---\ntitle: x\n---\n\n* a\n* b\n');
    await open('src.md');
    await expect.poll(() => page.locator('#properties').isVisible(), WAIT).toBe(true);
    await page.keyboard.press('Control+Shift+M');
    const source = page.locator('#source');
    await expect(source.inputValue()).resolves.toBe('---\ntitle: x\n---\n\n* a\n* b\n');
    await source.press('Control+End');
    await source.pressSequentially('\n1) one\n\npara\n');
    await expect.poll(() => readFile('src.md'), WAIT).toBe('---\ntitle: x\n---\n\n* a\n* b\n\n1) one\n\npara\n');
    await page.keyboard.press('Control+Shift+M');
    await expect.poll(() => page.locator('#editor ol li').count(), WAIT).toBe(1);
    // Back in the editor, an edit elsewhere keeps the source's own markers.
    await caretAfter('para');
    await page.keyboard.type('!');
    await expect.poll(() => readFile('src.md'), WAIT).toBe('---\ntitle: x\n---\n\n* a\n* b\n\n1) one\n\npara!\n');
  });

  test('a document the editor cannot display opens as text and is saved as typed', async () => {
    const raw = '>'.repeat(5000) + ' deep\n'; // nesting too deep for the editor
    writeFile('deep.md', raw);
    await page.goto(server.url + hashOf('deep.md'));
    await expect.poll(() => page.locator('.banner[data-key="source-only"]').count(), WAIT).toBe(1);
    const source = page.locator('#source');
    await expect.poll(() => source.inputValue(), WAIT).toBe(raw);
    await source.press('Control+End');
    await source.pressSequentially('\nmore\n');
    await expect.poll(() => readFile('deep.md'), WAIT).toBe(raw + '\nmore\n');
  });

  test('the keyboard alone opens a document from the recent list', async () => {
    writeFile('kbd.md', 'keyboard\n');
    await open('kbd.md');
    await page.goto(server.url);
    await page.keyboard.press('Control+o');
    await expect.poll(() => page.locator('#dlg-open').isVisible(), WAIT).toBe(true);
    await page.keyboard.type('kbd.md');
    await page.keyboard.press('Enter');
    await expect.poll(() => editor().textContent(), WAIT).toBe('keyboard');
  });
});
