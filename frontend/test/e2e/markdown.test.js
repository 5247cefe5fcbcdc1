// What a person types is what the file says: emphasis appears only where
// the saved Markdown means it, and ticking a checkbox changes only its box.
import fs from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, expect, test } from 'vitest';
import { launchChromium } from '../support/browser.js';
import { startServer } from '../support/server.js';

const WAIT = { timeout: 20_000, interval: 100 };

let server;
let browser;
let page;
let problems;

beforeAll(async () => {
  server = await startServer();
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

beforeEach(async () => {
  page = await browser.context.newPage();
  problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
});

afterEach(async () => {
  await page.close();
  expect(problems).toEqual([]);
});

const file = (name) => path.join(server.dataDir, name);
const readFile = (name) => fs.readFileSync(file(name), 'utf8');
const status = () => page.locator('#status');
const editor = () => page.locator('#editor .ProseMirror');

async function open(name) {
  await page.goto(server.url + '#/' + encodeURIComponent(name));
  await editor().waitFor();
  await expect.poll(() => status().textContent(), WAIT).toBe('Saved');
}

test('"a * b * c" shows no italics, is saved as typed and reads back the same', async () => {
  fs.writeFileSync(file('stars.md'), 'first\n');
  await open('stars.md');
  await page.locator('#editor').getByText('first').click();
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await page.keyboard.type('a * b * c and *real* emphasis');
  await expect.poll(() => readFile('stars.md'), WAIT).toBe('first\n\na * b * c and *real* emphasis\n');
  const shown = async () => page.locator('#editor em').allTextContents();
  expect(await shown()).toEqual(['real']);
  await page.reload();
  await expect.poll(() => editor().textContent(), WAIT).toContain('a * b * c');
  expect(await shown()).toEqual(['real']);
});

test('ticking a checkbox changes only its own box in the file', async () => {
  const raw = '* [ ] one\n* [ ] two\n\n  more about two\n+ [X] other list\n';
  fs.writeFileSync(file('tasks.md'), raw);
  await open('tasks.md');
  const second = page.locator('#editor li[data-item-type="task"]').nth(1);
  const box = await second.boundingBox();
  // The box is drawn in the margin to the left of the item.
  await page.mouse.click(box.x - 12, box.y + 10);
  await expect.poll(() => readFile('tasks.md'), WAIT).not.toBe(raw);
  const out = readFile('tasks.md');
  expect(out.length).toBe(raw.length);
  const changed = [...raw].flatMap((c, i) => (c === out[i] ? [] : [i]));
  expect(changed).toEqual([raw.indexOf('[ ] two') + 1]);
  expect(out).toBe(raw.replace('[ ] two', '[x] two'));
});
