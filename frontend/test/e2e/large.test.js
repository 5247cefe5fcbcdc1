// A long document can be typed into as soon as it shows, while the rest of
// it is still coming in, and the save holds the whole text with only what
// was typed changed; a block typed anywhere in it lands where it was typed.
import fs from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, expect, test } from 'vitest';
import { bigDocument } from '../../bench/document.js';
import { launchChromium } from '../support/browser.js';
import { startServer } from '../support/server.js';

const WAIT = { timeout: 60_000, interval: 100 };

let server;
let browser;

beforeAll(async () => {
  server = await startServer();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

// Runs `run(page)` on a fresh page, which must end with no page error.
async function onPage(run) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  try {
    await run(page);
    expect(problems).toEqual([]);
  } finally {
    await page.close();
  }
}

// Holds the parse workers back until release(), so that the rest of a long
// document is certainly not in yet meanwhile.
async function holdWorkers(page) {
  let release;
  const held = new Promise((r) => (release = r));
  await page.route(/parse-worker-[^/]*\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  return release;
}

test('a 1 MB document: typed into right after it shows, saved whole with only the typed change', async () => {
  const text = bigDocument(1024 * 1024);
  const file = path.join(server.dataDir, 'big.md');
  fs.writeFileSync(file, text);
  await onPage(async (page) => {
    // The parse workers wait until the typing is done.
    const release = await holdWorkers(page);
    await page.goto(server.url + '#/big.md');
    const editor = page.locator('#editor .ProseMirror');
    await editor.locator('h2', { hasText: 'Section 1' }).first().waitFor();
    expect(await editor.getAttribute('contenteditable')).toBe('true');
    expect(await page.locator('#status').textContent()).toBe('Loading…');
    await editor.locator('h2', { hasText: 'Section 1' }).first().click();
    await page.keyboard.press('End');
    await page.keyboard.type(' TYPED');
    expect(await editor.textContent()).not.toContain('Section 2000');
    release();
    const expected = text.replace('## Section 1\n', '## Section 1 TYPED\n');
    expect(expected).not.toBe(text);
    await expect.poll(() => fs.readFileSync(file, 'utf8') !== text, WAIT).toBe(true);
    expect(fs.readFileSync(file, 'utf8')).toBe(expected);
    await expect.poll(() => page.locator('#status').textContent(), WAIT).toBe('Saved');

    // A new block typed far down, once all of it is in, is where it was typed.
    const heading = editor.locator('h2', { hasText: /^Section 1500$/ });
    await heading.scrollIntoViewIfNeeded();
    await heading.click();
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.keyboard.type('A new block');
    const after = expected.replace('## Section 1500\n\n', '## Section 1500\n\nA new block\n\n');
    await expect.poll(() => fs.readFileSync(file, 'utf8') !== expected, WAIT).toBe(true);
    await expect.poll(() => page.locator('#status').textContent(), WAIT).toBe('Saved');
    const saved = fs.readFileSync(file, 'utf8');
    const at = [...after].findIndex((c, i) => c !== saved[i]);
    expect(saved.slice(at - 80, at + 80)).toBe(after.slice(at - 80, at + 80));
    expect(saved).toBe(after);
  });
});

test('typing in a long document leaves the blocks beside the edit as they were written', async () => {
  // Each block below reads back from the page as something else where the
  // editor is not careful: a code span across two lines (its line ending
  // shown as a line break, and read back as a space), a table of only a
  // header row (which the editor gives an empty row).
  const filler = Array.from({ length: 300 }, (_, i) => `Paragraph ${i} with a few words in it, to make the document long.`).join('\n\n');
  const text = `First line.\n\nA span \`{color: "red",\nweight: 1}\` across lines.\n\n| a | b |\n| - | - |\n\n${filler}\n\n| c | d |\n| - | - |\n\nLast line.\n`;
  const file = path.join(server.dataDir, 'beside.md');
  fs.writeFileSync(file, text);
  await onPage(async (page) => {
    await page.goto(server.url + '#/beside.md');
    await expect.poll(() => page.locator('#status').textContent(), WAIT).toBe('Saved');
    const editor = page.locator('#editor .ProseMirror');
    // The span shows what the file means: its line ending is a space.
    expect(await editor.locator('code').first().textContent()).toBe('{color: "red", weight: 1}');
    await editor.getByText('First line.').click();
    await page.keyboard.press('End');
    await page.keyboard.type(' TYPED');
    await expect.poll(() => fs.readFileSync(file, 'utf8') !== text, WAIT).toBe(true);
    await expect.poll(() => page.locator('#status').textContent(), WAIT).toBe('Saved');
    expect(fs.readFileSync(file, 'utf8')).toBe(text.replace('First line.', 'First line. TYPED'));
  });
});

test('a 1 MB document: Ctrl+End types at its real end, and a search hit on a far line opens there', async () => {
  let text = bigDocument(1024 * 1024);
  const sections = text.match(/^## Section \d+$/gm).length;
  const far = `> A quote in section ${sections - 3}.`;
  text = text.replace(far, `> A quote in section ${sections - 3} about the NEEDLEWORD.`);
  const lines = text.split('\n');
  const line = lines.findIndex((l) => l.includes('NEEDLEWORD')) + 1;
  expect(line).toBeGreaterThan(30_000);
  const file = path.join(server.dataDir, 'far.md');
  fs.writeFileSync(file, text);
  await onPage(async (page) => {
    await page.goto(server.url + '#/far.md');
    const editor = page.locator('#editor .ProseMirror');
    await editor.locator('h2', { hasText: 'Section 1' }).first().click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' END');
    const last = `> A quote in section ${sections}.`;
    const expected = text.replace(new RegExp(`${last.replace(/[.]/g, '\\.')}\\n\\n$`), `${last} END\n\n`);
    expect(expected).not.toBe(text);
    await expect.poll(() => fs.readFileSync(file, 'utf8') !== text, WAIT).toBe(true);
    await expect.poll(() => page.locator('#status').textContent(), WAIT).toBe('Saved');
    expect(fs.readFileSync(file, 'utf8')).toBe(expected);

    await page.keyboard.press('Control+Shift+F');
    await page.keyboard.type('NEEDLEWORD');
    const hit = page.locator('.search-line');
    await expect.poll(() => hit.count(), WAIT).toBe(1);
    expect(await hit.locator('.line-number').textContent()).toBe(String(line));
    await hit.click();
    await expect.poll(() => page.evaluate(() => window.getSelection().toString()), WAIT).toBe('NEEDLEWORD');
    const box = await editor.locator('blockquote', { hasText: 'NEEDLEWORD' }).boundingBox();
    expect(box.y).toBeGreaterThan(0);
    expect(box.y).toBeLessThan(page.viewportSize().height);
  });
});

test('typing while a long document with a table of only a header is still coming in', async () => {
  const filler = Array.from({ length: 400 }, (_, i) => `Paragraph ${i} with a few words in it, to make the document long.`).join('\n\n');
  const text = `First line.\n\n${filler}\n\n| a | b |\n| - | - |\n\n${filler}\n\nLast line.\n`;
  const file = path.join(server.dataDir, 'header-only.md');
  fs.writeFileSync(file, text);
  await onPage(async (page) => {
    const release = await holdWorkers(page);
    await page.goto(server.url + '#/header-only.md');
    const editor = page.locator('#editor .ProseMirror');
    await editor.getByText('First line.').click();
    await page.keyboard.press('End');
    await page.keyboard.type(' TYPED');
    expect(await page.locator('#status').textContent()).not.toBe('Saved');
    release();
    await expect.poll(() => fs.readFileSync(file, 'utf8') !== text, WAIT).toBe(true);
    await expect.poll(() => page.locator('#status').textContent(), WAIT).toBe('Saved');
    expect(fs.readFileSync(file, 'utf8')).toBe(text.replace('First line.', 'First line. TYPED'));
  });
});
