// The notes folder in the editor, in Chromium against the server: the tree
// of the folder, search, quick open, links and images, and changes made on
// disk while a document is open.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { beforeEach, describe, expect, test } from 'vitest';
import { usePages } from '../support/pages.js';

const WAIT = { timeout: 20_000, interval: 100 };

const pages = usePages({ viewport: { width: 1200, height: 800 } });
let server;
let browser;
let page;

beforeEach(() => {
  ({ server, browser, page } = pages);
  fs.rmSync(server.dataDir, { recursive: true, force: true });
  fs.mkdirSync(server.dataDir);
});

const file = (name) => path.join(server.dataDir, name);
const readFile = (name) => (fs.existsSync(file(name)) ? fs.readFileSync(file(name), 'utf8') : null);
const writeFile = (name, data) => {
  fs.mkdirSync(path.dirname(file(name)), { recursive: true });
  fs.writeFileSync(file(name), data);
};
const editor = () => page.locator('#editor .ProseMirror');
const status = () => page.locator('#status');
const tree = () => page.locator('#tree');
const row = (text) => tree().locator('.tree-row', { hasText: text });
const hashOf = (name) => '#/' + name.split('/').map(encodeURIComponent).join('/');
const selectedText = () => page.evaluate(() => window.getSelection().toString());

async function open(name) {
  await page.goto(server.url + hashOf(name));
  await editor().waitFor();
  await expect.poll(() => status().textContent(), WAIT).toBe('Saved');
}

/** A small PNG of w x h red pixels. */
function png(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const head = Buffer.alloc(13);
  head.writeUInt32BE(w, 0);
  head.writeUInt32BE(h, 4);
  head[8] = 8; // bit depth
  head[9] = 2; // RGB
  const rows = Buffer.concat(Array.from({ length: h }, () => Buffer.concat([Buffer.from([0]), Buffer.alloc(w * 3, Buffer.from([255, 0, 0]))])));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', head),
    chunk('IDAT', zlib.deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

describe('the folder beside the document', () => {
  test('files created on disk appear in the tree, documents open in the editor, other files from /files/', async () => {
    writeFile('first.md', '# First\n');
    await open('first.md');
    await expect.poll(() => row('first.md').getAttribute('aria-current'), WAIT).toBe('page');

    writeFile('notes/plan.md', '# Plan\n');
    writeFile('notes/pic.png', png(2, 2));
    writeFile('.hidden/secret.md', 'no\n');
    // The tree is read again when the window comes back into focus.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect.poll(() => row('notes').count(), WAIT).toBe(1);
    expect(await row('secret.md').count()).toBe(0);

    await row('notes').click();
    await expect.poll(() => row('plan.md').count(), WAIT).toBe(1);
    expect(await row('pic.png').getAttribute('href')).toBe('files/notes/pic.png');
    expect(await row('pic.png').getAttribute('target')).toBe('_blank');
    expect(await row('plan.md').getAttribute('title')).toMatch(/^notes\/plan\.md\n7 bytes, changed /);

    await row('plan.md').click();
    await expect.poll(() => page.locator('#editor h1').textContent(), WAIT).toBe('Plan');
    expect(await page.evaluate(() => location.hash)).toBe('#/notes/plan.md');
    await expect.poll(() => row('plan.md').getAttribute('aria-current'), WAIT).toBe('page');

    // The open folder is remembered.
    await page.reload();
    await editor().waitFor();
    await expect.poll(() => row('plan.md').count(), WAIT).toBe(1);
  });

  test('a new document goes into the folder selected in the tree, and shows in it once created', async () => {
    writeFile('top.md', 'top\n');
    writeFile('projects/a.md', 'a\n');
    await open('top.md');
    await row('projects').click();
    await page.getByRole('button', { name: 'New', exact: true }).click();
    await expect(page.locator('#name-input').inputValue()).resolves.toBe('projects/untitled.md');
    await page.locator('#name-input').fill('projects/b.md');
    await page.locator('#name-ok').click();
    await expect.poll(() => readFile('projects/b.md'), WAIT).toBe('');
    await expect.poll(() => row('b.md').getAttribute('aria-current'), WAIT).toBe('page');
  });

  test('a name typed without .md gets it', async () => {
    writeFile('top.md', 'top\n');
    await open('top.md');
    await page.getByRole('button', { name: 'New', exact: true }).click();
    await page.locator('#name-input').fill('Ideas for March');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.evaluate(() => location.hash), WAIT).toBe('#/Ideas%20for%20March.md');
    await expect.poll(() => readFile('Ideas for March.md'), WAIT).toBe('');
    await expect.poll(() => row('Ideas for March.md').getAttribute('aria-current'), WAIT).toBe('page');
    await page.keyboard.type('First idea');
    await expect.poll(() => readFile('Ideas for March.md'), WAIT).toBe('First idea\n');
    expect(fs.readdirSync(server.dataDir).sort()).toEqual(['Ideas for March.md', 'top.md']);
  });

  test('what is typed right after a name is chosen goes into the document it opens, not the dialog or the one left', async () => {
    writeFile('start.md', 'start\n');
    writeFile('target.md', 'target\n');
    await open('start.md');
    await page.getByRole('button', { name: 'New', exact: true }).click();
    await page.locator('#name-input').fill('fresh.md');
    await page.keyboard.press('Enter');
    await page.keyboard.type('Hello');
    await expect.poll(() => readFile('fresh.md'), WAIT).toBe('Hello\n');

    await page.keyboard.press('Control+p');
    await page.keyboard.type('target');
    await expect.poll(() => page.locator('#open-results li').first().textContent(), WAIT).toContain('target.md');
    await page.keyboard.press('Enter');
    await page.keyboard.type('More ');
    await expect.poll(() => readFile('target.md'), WAIT).toBe('More target\n');
    expect(readFile('start.md')).toBe('start\n');
    expect(readFile('fresh.md')).toBe('Hello\n');
  });

  test('the keyboard walks the tree: arrows move and open folders, Enter opens the document', async () => {
    writeFile('a.md', 'a\n');
    writeFile('z/deep.md', 'deep text\n');
    await open('a.md');
    await tree().focus();
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowRight'); // opens "z"
    await page.keyboard.press('ArrowDown'); // to deep.md
    await page.keyboard.press('Enter');
    await expect.poll(() => editor().textContent(), WAIT).toBe('deep text');
  });

  test('on a phone a long state beside the name wraps, and the name is not cut short', async () => {
    writeFile('meeting-notes.md', 'first\n');
    await page.setViewportSize({ width: 390, height: 800 });
    await open('meeting-notes.md');
    await page.route('**/api/meeting-notes.md', (route) =>
      route.request().method() === 'PUT'
        ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"failed to update file"}\n' })
        : route.continue(),
    );
    await page.locator('#editor p', { hasText: 'first' }).click();
    await page.keyboard.type(' more');
    await expect.poll(() => status().textContent(), WAIT).toMatch(/^Not saved/);
    const name = page.locator('#doc-name');
    expect(await name.evaluate((el) => el.scrollWidth <= el.clientWidth)).toBe(true);
    expect(await name.textContent()).toBe('meeting-notes.md');
  });

  test('on a phone the folder opened from its button shows the open document, however far down the tree it is', async () => {
    for (let i = 0; i < 60; i++) writeFile(`n${String(i).padStart(2, '0')}.md`, `${i}\n`);
    await page.setViewportSize({ width: 390, height: 800 });
    await open('n55.md');
    await page.locator('#btn-sidebar').click();
    await expect.poll(() => page.locator('#sidebar').isVisible(), WAIT).toBe(true);
    const inView = () =>
      page.evaluate(() => {
        const row = document.querySelector('#tree .tree-row[aria-current="page"]');
        const box = document.querySelector('#tree').getBoundingClientRect();
        const r = row?.getBoundingClientRect();
        return !!r && r.top >= box.top && r.bottom <= box.bottom;
      });
    await expect.poll(inView, WAIT).toBe(true);
  });

  test('on a phone the folder folds behind a button and gets out of the way once a document is chosen', async () => {
    writeFile('one.md', 'one\n');
    writeFile('two.md', 'two\n');
    await page.setViewportSize({ width: 390, height: 800 });
    await open('one.md');
    expect(await page.locator('#sidebar').isVisible()).toBe(false);
    await page.locator('#btn-sidebar').click();
    await expect.poll(() => page.locator('#sidebar').isVisible(), WAIT).toBe(true);
    await row('two.md').click();
    await expect.poll(() => editor().textContent(), WAIT).toBe('two');
    expect(await page.locator('#sidebar').isVisible()).toBe(false);
    // A touch beside it folds it away too.
    await page.locator('#btn-sidebar').click();
    await expect.poll(() => page.locator('#sidebar').isVisible(), WAIT).toBe(true);
    await page.mouse.click(380, 600);
    await expect.poll(() => page.locator('#sidebar').isVisible(), WAIT).toBe(false);
    // Lying over the bar, it has a button of its own to close it.
    await page.locator('#btn-sidebar').click();
    await page.getByRole('button', { name: 'Close the folder' }).click();
    await expect.poll(() => page.locator('#sidebar').isVisible(), WAIT).toBe(false);
    await expect.poll(() => page.evaluate(() => document.activeElement?.id), WAIT).toBe('btn-sidebar');
  });
});

// The stand-in server knows nothing of the data directory's troubles.
test.skipIf(process.env.SCRIBBET_MOCK === '1')('a data directory that is missing is named on the page, with what to do, until it is there', async () => {
  fs.rmSync(server.dataDir, { recursive: true, force: true });
  await page.goto(server.url + '/');
  const banner = page.locator('#banners [data-key="folder"]');
  await expect.poll(() => banner.locator('p').textContent(), WAIT).toBe(
    `The data directory ${server.dataDir} does not exist. Create it (mkdir -p ${server.dataDir}), or start scribbet with --data-dir set to the folder of your notes.`,
  );
  expect(await page.locator('#tree-note').textContent()).toContain(`The data directory ${server.dataDir} does not exist.`);
  fs.mkdirSync(server.dataDir);
  await banner.getByRole('button', { name: 'Try again' }).click();
  await expect.poll(() => banner.count(), WAIT).toBe(0);
  await expect.poll(() => page.locator('#tree-note').textContent(), WAIT).toBe('The folder has no files yet.');
});

describe('finding documents', () => {
  test('quick open finds a document from part of its name, by keyboard', async () => {
    writeFile('start.md', 'start\n');
    writeFile('notes/2026/project-plan.md', 'the plan\n');
    writeFile('notes/people.md', 'people\n');
    await open('start.md');
    await page.keyboard.press('Control+p');
    await expect.poll(() => page.locator('#dlg-open').isVisible(), WAIT).toBe(true);
    await page.keyboard.type('prjpln');
    await expect.poll(() => page.locator('#open-results li').first().textContent(), WAIT).toContain('project-plan.md');
    await page.keyboard.press('Enter');
    await expect.poll(() => editor().textContent(), WAIT).toBe('the plan');

    // Arrows choose another one; Escape closes without opening.
    await page.keyboard.press('Control+p');
    await page.keyboard.type('.md');
    await page.keyboard.press('ArrowDown');
    const second = await page.locator('#open-results li[aria-selected="true"]').textContent();
    await page.keyboard.press('Escape');
    expect(await page.locator('#dlg-open').isVisible()).toBe(false);
    expect(second).not.toBe(await page.locator('#open-results li').first().textContent());
  });

  test('a search shows each hit marked, and a line opens the document at that line', async () => {
    writeFile('start.md', 'start\n');
    const lines = Array.from({ length: 120 }, (_, i) => `Line ${i + 1} of filler text.`);
    lines[89] = 'Here the STRASSE turns, and here the Straße again.';
    writeFile('notes/long.md', lines.join('\n\n') + '\n');
    await open('start.md');
    await page.keyboard.press('Control+Shift+F');
    await page.keyboard.type('straße');
    const hit = page.locator('.search-line');
    await expect.poll(() => hit.count(), WAIT).toBe(1);
    expect(await hit.locator('.line-number').textContent()).toBe('179');
    expect(await hit.locator('mark').allTextContents()).toEqual(['STRASSE', 'Straße']);

    await hit.click();
    await expect.poll(() => page.evaluate(() => location.hash), WAIT).toBe('#/notes/long.md');
    await expect.poll(selectedText, WAIT).toBe('STRASSE');
    // The line is in view, and typing goes there.
    const box = await page.locator('#editor p', { hasText: 'Here the' }).boundingBox();
    expect(box.y).toBeGreaterThan(0);
    expect(box.y).toBeLessThan(800);
    await page.keyboard.type('ROAD');
    await expect.poll(() => readFile('notes/long.md'), WAIT).toContain('Here the ROAD turns');
  });

  test('a hit far along a long line is in view, and the line is cut with an ellipsis', async () => {
    writeFile('start.md', 'start\n');
    const words = 'plenty of words come first on this line, '.repeat(4);
    writeFile('wide.md', `${words}then the needle, ${words}\n`);
    await open('start.md');
    await page.keyboard.press('Control+Shift+F');
    await page.keyboard.type('needle');
    const text = page.locator('.search-line .search-text');
    await expect.poll(() => text.count(), WAIT).toBe(1);
    const shown = await text.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const mark = el.querySelector('mark').getBoundingClientRect();
      return { cut: el.scrollWidth > el.clientWidth, overflow: getComputedStyle(el).textOverflow, inView: mark.left >= box.left && mark.right <= box.right };
    });
    expect(shown).toEqual({ cut: true, overflow: 'ellipsis', inView: true });
    expect(await text.textContent()).toMatch(/^…/);
    // The text the server gives of the line (240 characters around the hit) is the tooltip.
    expect(await page.locator('.search-line').getAttribute('title')).toContain(' then the needle, plenty');
  });
});

describe('links and images', () => {
  test('a relative link opens the other document here, and with Ctrl in a new tab', async () => {
    writeFile('notes/plan.md', 'See [the other one](../other%20note.md#part-two) and [a picture](img/p.png).\n');
    writeFile('other note.md', '# Top\n\n' + 'filler\n\n'.repeat(60) + '## Part two\n\nthe part\n');
    writeFile('notes/img/p.png', png(4, 4));
    await open('notes/plan.md');
    await page.locator('#editor a', { hasText: 'the other one' }).click();
    const bubble = page.locator('.link-bubble a');
    await expect.poll(() => bubble.textContent(), WAIT).toBe('other note.md#part-two');
    await bubble.click();
    await expect.poll(() => page.evaluate(() => location.hash), WAIT).toBe(hashOf('other note.md'));
    await expect.poll(() => page.evaluate(() => window.getSelection().anchorNode?.parentElement?.closest('h2')?.textContent), WAIT).toBe(
      'Part two',
    );

    await page.goBack();
    await expect.poll(() => editor().textContent(), WAIT).toMatch(/^See the other one/);
    const [tab] = await Promise.all([
      browser.context.waitForEvent('page'),
      page.locator('#editor a', { hasText: 'the other one' }).click({ modifiers: ['Control'] }),
    ]);
    await tab.waitForLoadState();
    expect(new URL(tab.url()).hash).toBe(hashOf('other note.md'));
    await tab.close();

    // A note that opens with the caret in its first link shows no bubble over
    // its top until the person clicks or moves there.
    writeFile('notes/first.md', '[Top link](../other%20note.md) and text.\n');
    await open('notes/first.md');
    await expect.poll(() => editor().textContent(), WAIT).toMatch(/^Top link and text/);
    await page.waitForTimeout(300);
    expect(await page.locator('.link-bubble').isHidden()).toBe(true);
    await page.keyboard.press('End');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowRight');
    await expect.poll(() => bubble.textContent(), WAIT).toBe('other note.md');
    await open('notes/plan.md');

    // A link to another file of the folder opens it from /files/ in a new tab.
    await page.locator('#editor a', { hasText: 'a picture' }).click();
    await expect.poll(() => bubble.getAttribute('href'), WAIT).toBe('files/notes/img/p.png');
    expect(await bubble.getAttribute('target')).toBe('_blank');
    expect(await bubble.getAttribute('rel')).toContain('noopener');
  });

  test('an image with a relative path renders from the folder, and its path is kept as written', async () => {
    const raw = '# Pictures\n\n![a plan](img/plan.png "The plan")\n\n![far](../shared/far.png)\n\nsome text\n';
    writeFile('notes/pics.md', raw);
    writeFile('notes/img/plan.png', png(40, 30));
    writeFile('shared/far.png', png(8, 8));
    await open('notes/pics.md');
    const img = page.getByRole('img', { name: 'a plan' });
    await expect.poll(() => img.evaluate((i) => i.complete && i.naturalWidth), WAIT).toBe(40);
    expect(await img.getAttribute('src')).toBe('files/notes/img/plan.png');
    expect(await page.getByRole('img', { name: 'far' }).evaluate((i) => i.naturalWidth)).toBe(8);

    await page.locator('#editor p', { hasText: 'some text' }).click();
    await page.keyboard.press('End');
    await page.keyboard.type(' more');
    await expect.poll(() => readFile('notes/pics.md'), WAIT).toBe(raw.replace('some text', 'some text more'));
  });

  test('a pasted image is stored beside the document under a new name and shown after a reload', async () => {
    writeFile('notes/paste.md', 'Paste below.\n');
    await open('notes/paste.md');
    await page.locator('#editor p').click();
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    const bytes = [...png(12, 6)];
    await page.evaluate((data) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(data)], 'clip.png', { type: 'image/png' }));
      document.querySelector('#editor .ProseMirror').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, bytes);
    await expect.poll(() => readFile('notes/paste.md'), WAIT).toMatch(/^Paste below\.\n\n!\[\]\(image-\d{8}-\d{6}\.png\)\n$/);
    const stored = /\((image-[^)]+)\)/.exec(readFile('notes/paste.md'))[1];
    expect(fs.readFileSync(file(`notes/${stored}`)).equals(Buffer.from(bytes))).toBe(true);

    // A second paste in the same second takes the next name.
    await page.evaluate((data) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(data)], 'clip.png', { type: 'image/png' }));
      document.querySelector('#editor .ProseMirror').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, bytes);
    await expect.poll(() => (readFile('notes/paste.md').match(/!\[\]/g) || []).length, WAIT).toBe(2);
    const names = [...readFile('notes/paste.md').matchAll(/\((image-[^)]+)\)/g)].map((m) => m[1]);
    expect(new Set(names).size).toBe(2);
    expect(fs.readFileSync(file(`notes/${stored}`)).equals(Buffer.from(bytes))).toBe(true);

    await expect.poll(() => status().textContent(), WAIT).toBe('Saved');
    await page.reload();
    await editor().waitFor();
    const img = page.locator(`#editor img[src="files/notes/${stored}"]`);
    await expect.poll(() => img.evaluate((i) => i.complete && i.naturalWidth), WAIT).toBe(12);
  });
});

describe('changes on disk', () => {
  test('with nothing unsaved the view takes the change in place, keeping the caret and the scroll', async () => {
    const paras = Array.from({ length: 80 }, (_, i) => `paragraph ${i + 1}`);
    writeFile('live.md', paras.join('\n\n') + '\n');
    await open('live.md');
    await page.locator('#editor p', { hasText: /^paragraph 60$/ }).click();
    await page.keyboard.press('End');
    const scrolled = await page.evaluate(() => window.scrollY);
    expect(scrolled).toBeGreaterThan(0);

    paras[0] = 'paragraph 1, edited elsewhere';
    writeFile('live.md', paras.join('\n\n') + '\n');
    await expect.poll(() => page.locator('#editor p').first().textContent(), WAIT).toBe('paragraph 1, edited elsewhere');
    expect(await page.evaluate(() => window.scrollY)).toBe(scrolled);
    await page.keyboard.type(' and mine');
    await expect.poll(() => readFile('live.md'), WAIT).toContain('paragraph 60 and mine\n');
    expect(readFile('live.md')).toMatch(/^paragraph 1, edited elsewhere\n/);
  });

  test.each([
    ['the same line, shows the conflict at once', 'first, theirs\n\nsecond\n', 'conflict'],
    ['another line, merges it in beside them', 'first\n\nsecond, theirs\n', 'merged'],
  ])('with unsaved edits a change on disk in %s', async (_, theirs, outcome) => {
    writeFile('clash.md', 'first\n\nsecond\n');
    await open('clash.md');
    // Saves fail here, so the edit stays unsaved.
    await page.route('**/api/clash.md', (route) =>
      route.request().method() === 'PUT'
        ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"failed to update file"}\n' })
        : route.continue(),
    );
    await page.locator('#editor p', { hasText: 'first' }).click();
    await page.keyboard.press('End');
    await page.keyboard.type(' mine');
    await expect.poll(() => status().textContent(), WAIT).toMatch(/^Not saved/);
    writeFile('clash.md', theirs);
    if (outcome === 'conflict') {
      await expect.poll(() => page.locator('.banner[data-key="conflict"]').textContent(), WAIT).toMatch(/changed outside this editor/);
      expect(await editor().textContent()).toContain('first mine');
    } else {
      await expect.poll(() => editor().textContent(), WAIT).toContain('second, theirs');
      expect(await editor().textContent()).toContain('first mine');
      await expect(page.locator('#toast').textContent()).resolves.toMatch(/both changes/);
      expect(await page.locator('.banner[data-key="conflict"]').count()).toBe(0);
    }
    expect(readFile('clash.md')).toBe(theirs);
  });

  test("the editor's own saves are not taken for changes on disk", async () => {
    writeFile('own.md', 'mine\n');
    await open('own.md');
    // In order: requests started (">") and finished ("<").
    const seen = [];
    page.on('request', (r) => seen.push(`> ${r.method()} ${new URL(r.url()).pathname}`));
    page.on('requestfinished', (r) => seen.push(`< ${r.method()} ${new URL(r.url()).pathname}`));
    await page.locator('#editor p').click();
    await page.keyboard.press('End');
    await page.keyboard.type(' typed');
    await expect.poll(() => readFile('own.md'), WAIT).toBe('mine typed\n');
    // The save changed the file's validator: the watch reads the document
    // once to compare, and asks again only once it has made up its mind.
    const compared = () => {
      const put = seen.lastIndexOf('< PUT /api/own.md');
      const read = seen.indexOf('< GET /api/own.md', put);
      return put >= 0 && read >= 0 && seen.indexOf('> HEAD /files/own.md', read) >= 0;
    };
    await expect.poll(compared, WAIT).toBe(true);
    expect(await page.locator('#toast').isHidden()).toBe(true);
    expect(await page.locator('.banner').count()).toBe(0);
    // The view was left alone: typing goes on where the caret was.
    await page.keyboard.type(' on');
    await expect.poll(() => readFile('own.md'), WAIT).toBe('mine typed on\n');
  });

  test('a document deleted on disk leaves the tree as soon as the editor notices it', async () => {
    writeFile('stays.md', 'stays\n');
    writeFile('leaves.md', 'leaves\n');
    await open('leaves.md');
    await expect.poll(() => row('leaves.md').count(), WAIT).toBe(1);
    fs.rmSync(file('leaves.md'));
    await expect.poll(() => page.locator('.banner[data-key="conflict"]').textContent(), WAIT).toMatch(/was deleted outside this editor/);
    // No focus or visibility change comes in between: the tree follows the open document.
    await expect.poll(() => row('leaves.md').count(), WAIT).toBe(0);
    expect(await row('stays.md').count()).toBe(1);
    await expect(editor().textContent()).resolves.toBe('leaves');
  });

  test('a document deleted on disk offers to save it again, or to close it', async () => {
    writeFile('gone.md', 'keep this\n');
    await open('gone.md');
    fs.rmSync(file('gone.md'));
    const banner = page.locator('.banner[data-key="conflict"]');
    await expect.poll(() => banner.textContent(), WAIT).toMatch(/was deleted outside this editor/);
    await banner.getByRole('button', { name: /create it again/ }).click();
    await expect.poll(() => readFile('gone.md'), WAIT).toBe('keep this\n');

    // Deleted again, with nothing unsaved: closing it leaves nothing behind.
    fs.rmSync(file('gone.md'));
    await expect.poll(() => banner.textContent(), WAIT).toMatch(/was deleted outside this editor/);
    await banner.getByRole('button', { name: 'Close it' }).click();
    await expect.poll(() => page.locator('#welcome').isVisible(), WAIT).toBe(true);
    await expect(page.locator('#toast').textContent()).resolves.toBe('"gone.md" is closed.');
    expect(fs.readdirSync(server.dataDir)).toEqual([]);
  });
});
