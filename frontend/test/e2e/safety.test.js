// No path loses text, as a person meets it in Chromium against the real
// server: restoring old unsaved changes, deciding a conflict (each choice
// keeps the other side as a copy and is undone), conflicts that merge on
// their own, and a reload while the server is away; and the smaller things
// of the editor: leaving a code block, focus after the comparison, the
// toolbar on a phone, table tools, pressed format buttons, clean saves in
// the console, and accessibility in both color schemes.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { describe, expect, test } from 'vitest';
import { editorHarness } from '../support/editor-page.js';

const h = editorHarness();
const { WAIT, readFile, writeFile, files, status, editor, open, caretAfter } = h;
const page = () => h.page;
const toast = () => page().locator('#toast');
const banner = (key) => page().locator(`.banner[data-key="${key}"]`);
const button = (name) => page().getByRole('button', { name, exact: true });
const copyName = (stem) => new RegExp(`^${stem} \\(conflict \\d{4}-\\d\\d-\\d\\d \\d{6}\\)( \\d+)?\\.md$`);
const copiesOf = (stem) => files().filter((f) => copyName(stem).test(f));

/** How many offers of `name` the browser's journal holds (its IndexedDB store). */
const offersHeld = (name) =>
  page().evaluate(
    (n) =>
      new Promise((resolve, reject) => {
        const req = indexedDB.open('scribbet');
        req.onerror = () => reject(req.error);
        req.onsuccess = () => {
          const keys = req.result.transaction('offers').objectStore('offers').getAllKeys();
          keys.onerror = () => reject(keys.error);
          keys.onsuccess = () => resolve(keys.result.filter((k) => k[0] === n).length);
        };
      }),
    name,
  );

/**
 * Opens `name`, types `text` after `after` while its saves cannot reach the
 * server, and closes the tab: the text is left in the browser's journal.
 */
async function leaveUnsent(name, after, text) {
  await open(name);
  await page().route(`**/api/${name}`, (route) => (route.request().method() === 'PUT' ? route.abort() : route.continue()));
  await caretAfter(after);
  await page().keyboard.type(text);
  await expect.poll(() => status().textContent(), WAIT).toMatch(/^Offline/);
  await h.reopen();
}

/** Types `text` after `after` while the same line changes on disk, and waits for the conflict. */
async function conflictOn(name, after, text, theirs) {
  await h.typeWhileChanged(name, after, text, theirs);
  await expect.poll(() => status().textContent(), WAIT).toMatch(/Changed elsewhere/);
}

describe('restoring unsaved changes', () => {
  test('"Restore them" over newer typing shows both, keeps the newer text as a copy, and is undone', async () => {
    writeFile('plan.md', 'Plan\n\nfirst line\n');
    await open('plan.md');
    // The server goes away; what is typed waits in the browser; the tab is closed.
    await h.server.stop();
    try {
      await caretAfter('first line');
      await page().keyboard.type(' offline');
      await expect.poll(() => status().textContent(), WAIT).toMatch(/^Offline/);
      await h.reopen();
    } finally {
      await h.server.restart();
    }
    expect(readFile('plan.md')).toBe('Plan\n\nfirst line\n');

    // Reopened: the offer shows, and the person types on first.
    await open('plan.md');
    await expect.poll(() => banner('recovery').count(), WAIT).toBe(1);
    await caretAfter('first line');
    await page().keyboard.type(' newer');
    await expect.poll(() => readFile('plan.md'), WAIT).toBe('Plan\n\nfirst line newer\n');

    // Restoring now would overwrite the newer text: both are shown instead.
    await button('Restore them').click();
    await expect.poll(() => page().locator('#dlg-compare').isVisible(), WAIT).toBe(true);
    await expect(page().locator('#compare-mine').textContent()).resolves.toContain('first line offline');
    await expect(page().locator('#compare-theirs').textContent()).resolves.toContain('first line newer');
    expect(readFile('plan.md')).toBe('Plan\n\nfirst line newer\n');

    await page().locator('#compare-mine-btn').click();
    await expect.poll(() => readFile('plan.md'), WAIT).toBe('Plan\n\nfirst line offline\n');
    const [copy] = copiesOf('plan');
    expect(readFile(copy)).toBe('Plan\n\nfirst line newer\n');
    await expect(toast().textContent()).resolves.toContain(copy);

    // Ctrl+Z brings the newer text back.
    await page().keyboard.press('Control+z');
    await expect.poll(() => editor().textContent(), WAIT).toContain('first line newer');
    await expect.poll(() => readFile('plan.md'), WAIT).toBe('Plan\n\nfirst line newer\n');
    await expect.poll(() => banner('recovery').count(), WAIT).toBe(0);
  });

  test('an offer left undecided is offered again on the next visit', async () => {
    writeFile('later.md', 'later\n');
    await leaveUnsent('later.md', 'later', ' unsent');
    await open('later.md');
    await expect.poll(() => banner('recovery').count(), WAIT).toBe(1);
    // Typing and saving on this visit does not drop the offer.
    await caretAfter('later');
    await page().keyboard.type('!');
    await expect.poll(() => readFile('later.md'), WAIT).toBe('later!\n');
    await h.reopen();
    await open('later.md');
    await expect.poll(() => banner('recovery').count(), WAIT).toBe(1);
    await button('Discard').click();
    // The decision is stored before the tab closes (a tab closed at once can
    // cut the store's write short, and the offer then comes back).
    await expect.poll(() => offersHeld('later.md'), WAIT).toBe(0);
    await h.reopen();
    await open('later.md');
    await expect.poll(() => editor().textContent(), WAIT).toContain('later!');
    expect(await banner('recovery').count()).toBe(0);
  });

  test('restoring after the file changed on another line keeps both changes', async () => {
    writeFile('both.md', 'mine here\n\nmiddle\n\ntheirs here\n');
    await leaveUnsent('both.md', 'mine here', ', offline');
    writeFile('both.md', 'mine here\n\nmiddle\n\ntheirs here, changed meanwhile\n');
    await open('both.md');
    await button('Restore them').click();
    await expect.poll(() => readFile('both.md'), WAIT).toBe('mine here, offline\n\nmiddle\n\ntheirs here, changed meanwhile\n');
    await expect(toast().textContent()).resolves.toMatch(/beside the changes made to "both.md" since/);
    expect(copiesOf('both')).toEqual([]);
    await toast().getByRole('button', { name: 'Undo' }).click();
    await expect.poll(() => readFile('both.md'), WAIT).toBe('mine here\n\nmiddle\n\ntheirs here, changed meanwhile\n');
  });

  test('restoring over an unchanged document saves the changes, and the toast undoes it', async () => {
    writeFile('quiet.md', 'Quiet\n=====\n\none\n');
    await leaveUnsent('quiet.md', 'one', ' two');
    await open('quiet.md');
    await button('Restore them').click();
    await expect.poll(() => readFile('quiet.md'), WAIT).toBe('Quiet\n=====\n\none two\n');
    await toast().getByRole('button', { name: 'Undo' }).click();
    await expect.poll(() => readFile('quiet.md'), WAIT).toBe('Quiet\n=====\n\none\n');
    expect(copiesOf('quiet')).toEqual([]);
  });
});

describe('conflicts', () => {
  test('keep mine keeps the other version as a copy, and Undo puts it back', async () => {
    writeFile('keep.md', 'shared line\n\nmore\n');
    await open('keep.md');
    await conflictOn('keep.md', 'shared line', ', mine', 'shared line, theirs\n\nmore\n');
    await button('Keep mine').click();
    await expect.poll(() => readFile('keep.md'), WAIT).toBe('shared line, mine\n\nmore\n');
    const [copy] = copiesOf('keep');
    expect(readFile(copy)).toBe('shared line, theirs\n\nmore\n');
    await expect(toast().textContent()).resolves.toContain(copy);
    // The copy is in the folder's tree at once, and leaves it with the undo.
    const copyRow = () => page().locator('#tree .tree-row', { hasText: copy });
    await expect.poll(() => copyRow().count(), WAIT).toBe(1);

    await toast().getByRole('button', { name: 'Undo' }).click();
    await expect.poll(() => readFile('keep.md'), WAIT).toBe('shared line, theirs\n\nmore\n');
    await expect.poll(() => status().textContent(), WAIT).toMatch(/Changed elsewhere/);
    await expect.poll(() => copiesOf('keep'), WAIT).toEqual([]);
    await expect.poll(() => copyRow().count(), WAIT).toBe(0);
    await expect(editor().textContent()).resolves.toContain('shared line, mine');
  });

  test('take theirs keeps mine as a copy; Ctrl+Z does not undo the choice, the toast does', async () => {
    const theirs = 'Take\n====\n\n+ item\n\nshared line, theirs\n';
    writeFile('take.md', 'Take\n====\n\n+ item\n\nshared line\n');
    await open('take.md');
    await conflictOn('take.md', 'shared line', ', mine', theirs);
    await button('Take theirs').click();
    await expect.poll(() => editor().textContent(), WAIT).toContain('shared line, theirs');
    const [copy] = copiesOf('take');
    expect(readFile(copy)).toBe('Take\n====\n\n+ item\n\nshared line, mine\n');
    await expect(toast().textContent()).resolves.toContain(copy);

    // The text is the other version now: undo starts from it, and asks nothing again.
    await page().keyboard.press('Control+z');
    await page().keyboard.press('Control+z');
    await expect.poll(() => status().textContent(), WAIT).toBe('Saved');
    await expect(editor().textContent()).resolves.toContain('shared line, theirs');
    expect(await banner('conflict').count()).toBe(0);
    expect(readFile('take.md')).toBe(theirs);

    // The toast's Undo brings mine back, to decide again: mine, with the untouched blocks as they were.
    await toast().getByRole('button', { name: 'Undo' }).click();
    await expect.poll(() => editor().textContent(), WAIT).toContain('shared line, mine');
    await expect.poll(() => status().textContent(), WAIT).toMatch(/Changed elsewhere/);
    await expect.poll(() => copiesOf('take'), WAIT).toEqual([]);
    await button('Keep mine').click();
    await expect.poll(() => readFile('take.md'), WAIT).toBe('Take\n====\n\n+ item\n\nshared line, mine\n');
  });

  test('changes on other lines merge on their own: both are saved, and no copy is made', async () => {
    writeFile('merge.md', 'top line\n\nmiddle\n\nbottom line\n');
    await open('merge.md');
    await h.typeWhileChanged('merge.md', 'top line', ', mine', 'top line\n\nmiddle\n\nbottom line, theirs\n');
    await expect.poll(() => readFile('merge.md'), WAIT).toBe('top line, mine\n\nmiddle\n\nbottom line, theirs\n');
    await expect.poll(() => editor().textContent(), WAIT).toContain('bottom line, theirs');
    await expect(toast().textContent()).resolves.toMatch(/both changes/);
    await expect.poll(() => status().textContent(), WAIT).toBe('Saved');
    expect(copiesOf('merge')).toEqual([]);
  });

  test('closing the comparison puts the focus in the text, so Space does not open it again', async () => {
    writeFile('focus.md', 'one line\n');
    await open('focus.md');
    await conflictOn('focus.md', 'one line', ', mine', 'one line, theirs\n');
    await button('Compare side by side').click();
    await expect.poll(() => page().locator('#dlg-compare').isVisible(), WAIT).toBe(true);
    await page().keyboard.press('Escape');
    await expect.poll(() => page().locator('#dlg-compare').isVisible(), WAIT).toBe(false);
    await expect.poll(() => page().evaluate(() => !!document.activeElement?.closest('#editor')), WAIT).toBe(true);
    await page().keyboard.press('Space');
    expect(await page().locator('#dlg-compare').isVisible()).toBe(false);
  });
});

describe('writers racing on one document', () => {
  // What another program following the editor's old way of saving does:
  // read the document, then write it whole with its own line changed.
  const otherProgramSaves = async (name, edit) => {
    const url = `${h.server.url}api/${name}`;
    const text = await (await fetch(url)).text();
    const res = await fetch(url, { method: 'PUT', body: edit(text) });
    expect(res.status).toBe(200);
  };

  test("a save made elsewhere between the editor's read and its write is merged, not overwritten", async () => {
    writeFile('race.md', 'top line\n\nmiddle\n\nbottom line\n');
    await open('race.md');
    // The other program saves just before the editor's write reaches the server.
    let raced = false;
    await page().route('**/api/race.md', async (route) => {
      if (route.request().method() === 'PUT' && !raced) {
        raced = true;
        await otherProgramSaves('race.md', (t) => t.replace('bottom line', 'bottom line, theirs'));
      }
      await route.continue().catch(() => {}); // the page may be gone
    });
    await caretAfter('top line');
    await page().keyboard.type(', mine');
    await expect.poll(() => readFile('race.md'), WAIT).toBe('top line, mine\n\nmiddle\n\nbottom line, theirs\n');
    await expect.poll(() => status().textContent(), WAIT).toBe('Saved');
    await expect(editor().textContent()).resolves.toContain('bottom line, theirs');
    expect(raced).toBe(true);
    expect(copiesOf('race')).toEqual([]);
  });

  test("two tabs saving at once keep both tabs' lines", async () => {
    writeFile('tabs-race.md', 'first tab\n\nmiddle\n\nsecond tab\n');
    await open('tabs-race.md');
    const other = await h.browser.context.newPage();
    try {
      await other.goto(h.server.url + h.hashOf('tabs-race.md'));
      await other.locator('#editor .ProseMirror').waitFor();
      await expect.poll(() => other.locator('#status').textContent(), WAIT).toBe('Saved');
      // This tab's write waits until the other tab's save is in.
      let release;
      const held = new Promise((resolve) => (release = resolve));
      await page().route('**/api/tabs-race.md', async (route) => {
        if (route.request().method() === 'PUT') await held;
        await route.continue().catch(() => {});
      });
      await caretAfter('first tab');
      await page().keyboard.type(' typed here');
      await expect.poll(() => status().textContent(), WAIT).toBe('Saving…');
      await other.locator('#editor').getByText('second tab').click();
      await other.keyboard.press('End');
      await other.keyboard.type(' typed there');
      await expect.poll(() => readFile('tabs-race.md'), WAIT).toBe('first tab\n\nmiddle\n\nsecond tab typed there\n');
      release();
      const both = 'first tab typed here\n\nmiddle\n\nsecond tab typed there\n';
      await expect.poll(() => readFile('tabs-race.md'), WAIT).toBe(both);
      await expect.poll(() => other.locator('#editor').textContent(), WAIT).toContain('first tab typed here');
      await expect.poll(() => status().textContent(), WAIT).toBe('Saved');
      await expect.poll(() => other.locator('#status').textContent(), WAIT).toBe('Saved');
      expect(readFile('tabs-race.md')).toBe(both);
    } finally {
      await other.close();
    }
  });
});

describe('offline', () => {
  test('a reload while the server is down opens the editor with the unsaved text, and saves it once the server is back', async () => {
    writeFile('away.md', 'away\n');
    await open('away.md');
    await page().waitForFunction(() => navigator.serviceWorker.controller !== null, null, WAIT);
    await h.server.stop();
    try {
      await caretAfter('away');
      await page().keyboard.type(' and back');
      await expect.poll(() => status().textContent(), WAIT).toMatch(/^Offline/);
      page().once('dialog', (d) => d.accept());
      await page().reload();
      await editor().waitFor();
      await expect.poll(() => editor().textContent(), WAIT).toBe('away and back');
      await expect.poll(() => status().textContent(), WAIT).toMatch(/^Offline/);
      await expect(banner('offline').textContent()).resolves.toMatch(/cannot be reached/);
    } finally {
      await h.server.restart();
    }
    await expect.poll(() => readFile('away.md'), { ...WAIT, timeout: 45_000 }).toBe('away and back\n');
    await expect.poll(() => banner('offline').count(), WAIT).toBe(0);
  });
});

describe('editing', () => {
  test.each([
    ['a second Enter on the empty last line', ['Enter', 'Enter']],
    ['ArrowDown on its last line', ['ArrowDown']],
  ])('%s leaves the last code block for a paragraph below', async (_, keys) => {
    const name = `code-${keys.length}.md`;
    writeFile(name, 'intro\n\n```\nx = 1\n```\n');
    await open(name);
    await caretAfter('x = 1');
    for (const key of keys) await page().keyboard.press(key);
    await page().keyboard.type('after');
    await expect.poll(() => readFile(name), WAIT).toBe('intro\n\n```\nx = 1\n```\n\nafter\n');
  });

  test.each([
    ['first', '4'],
    ['middle', '5'],
    ['last', '6'],
  ])('ArrowDown in the %s cell of its last row leaves the last table for a paragraph below', async (_, cell) => {
    const name = `table-down-${cell}.md`;
    const table = '| a | b | c |\n| --- | --- | --- |\n| 1 | 2 | 3 |\n| 4 | 5 | 6 |\n';
    writeFile(name, `intro\n\n${table}`);
    await open(name);
    await caretAfter(cell);
    await page().keyboard.press('ArrowDown');
    await page().keyboard.type('after');
    await expect.poll(() => readFile(name), WAIT).toBe(`intro\n\n${table}\nafter\n`);
  });

  test('table tools show in a table; they delete rows and columns and set a column’s alignment', async () => {
    writeFile('table.md', 'text\n\n| a | b | c |\n| --- | --- | --- |\n| 1 | 2 | 3 |\n| 4 | 5 | 6 |\n');
    await open('table.md');
    const del = () => page().getByRole('button', { name: 'Delete this row' });
    await caretAfter('text');
    expect(await del().isVisible()).toBe(false);
    await page().locator('#editor td', { hasText: '4' }).click();
    await expect.poll(() => del().isVisible(), WAIT).toBe(true);
    await del().click();
    await expect.poll(() => readFile('table.md'), WAIT).not.toMatch(/\b4\b/);

    await page().locator('#editor td', { hasText: '2' }).click();
    await page().getByRole('button', { name: 'Center the column' }).click();
    await expect.poll(() => readFile('table.md').split('\n')[3], WAIT).toMatch(/^\|[^|]+\|\s*:-+:\s*\|[^|]+\|$/);
    await expect(page().getByRole('button', { name: 'Center the column' }).getAttribute('aria-pressed')).resolves.toBe('true');

    await page().getByRole('button', { name: 'Delete this column' }).click();
    await expect.poll(() => readFile('table.md'), WAIT).not.toMatch(/\b2\b/);
    expect(readFile('table.md')).toMatch(/\|\s*1\s*\|\s*3\s*\|/);
    expect(readFile('table.md').startsWith('text\n\n')).toBe(true);
  });

  test('format buttons are pressed while their format is on at the caret', async () => {
    writeFile('formats.md', '## Heading\n\nplain **bold** plain\n');
    await open('formats.md');
    const pressed = (name) => page().getByRole('button', { name, exact: true }).getAttribute('aria-pressed');
    await caretAfter('Heading');
    await expect.poll(() => pressed('Heading H2'), WAIT).toBe('true');
    await expect(pressed('Bold')).resolves.toBe('false');
    await page().locator('#editor strong').click();
    await expect.poll(() => pressed('Bold'), WAIT).toBe('true');
    await expect(pressed('Heading H2')).resolves.toBe('false');
    await page().keyboard.press('End');
    await expect.poll(() => pressed('Bold'), WAIT).toBe('false');
  });

  test('saves and deletes leave no failed request and nothing in the console', async () => {
    const failed = [];
    const logged = [];
    page().on('requestfailed', (r) => failed.push(`${r.method()} ${r.url()} ${r.failure()?.errorText}`));
    page().on('console', (m) => m.type() !== 'debug' && logged.push(m.text()));
    writeFile('clean.md', 'clean\n');
    await open('clean.md');
    for (const word of [' one', ' two']) {
      await caretAfter('clean');
      await page().keyboard.type(word);
      await expect.poll(() => readFile('clean.md'), WAIT).toMatch(new RegExp(`${word}\\n$`));
    }
    await page().getByRole('button', { name: 'Delete' }).click();
    await page().locator('#confirm-ok').click();
    await expect.poll(() => readFile('clean.md'), WAIT).toBeNull();
    expect(failed).toEqual([]);
    expect(logged).toEqual([]);
  });

  test('the page runs only its own scripts: an event handler that reached it would not run', async () => {
    const violations = [];
    page().on('console', (m) => /Content Security Policy/.test(m.text()) && violations.push(m.text()));
    writeFile('plain.md', 'plain\n');
    await open('plain.md');
    // Its own early read of the document (an inline script) ran.
    expect(violations).toEqual([]);
    const ran = await page().evaluate(async () => {
      const img = document.createElement('img');
      img.setAttribute('onerror', 'window.__ran = true');
      img.src = 'files/missing-' + Date.now() + '.png';
      document.body.append(img);
      await new Promise((resolve) => img.addEventListener('error', () => setTimeout(resolve, 100)));
      return window.__ran ?? false;
    });
    expect(ran).toBe(false);
    expect(violations.length).toBeGreaterThan(0);
  });
});

describe('on a phone', () => {
  test('every button fits its word, and the toolbar shows there is more to scroll to', async () => {
    await page().setViewportSize({ width: 360, height: 740 });
    writeFile('phone.md', 'small screen\n');
    await open('phone.md');
    const cut = await page().evaluate(() =>
      [...document.querySelectorAll('.actions button')].filter((b) => b.scrollWidth > b.clientWidth).map((b) => b.textContent),
    );
    expect(cut).toEqual([]);
    const bar = page().locator('#toolbar');
    await expect.poll(() => bar.getAttribute('data-more'), WAIT).toBe('end');
    await bar.evaluate((el) => (el.scrollLeft = el.scrollWidth));
    await expect.poll(() => bar.getAttribute('data-more'), WAIT).toBe('start');
  });
});

describe('accessibility', () => {
  const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
  const violations = async () => {
    // Evaluated by the test's own channel: the page's policy runs no script tag but its own.
    await page().evaluate(axeSource);
    const result = await page().evaluate(() => window.axe.run(document));
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  };

  test.each(['light', 'dark'])('no axe-core violations in the %s color scheme: editor, source view, folder, quick open, search, start page', async (scheme) => {
    await page().emulateMedia({ colorScheme: scheme });
    writeFile(`axe-${scheme}.md`, '# Notes\n\nSome **bold** text, a [link](https://example.com) and `code`.\n\n- [ ] a task\n\n| a | b |\n| --- | --- |\n| 1 | 2 |\n');
    await open(`axe-${scheme}.md`);
    await expect.poll(() => page().locator('#tree .tree-row[aria-current="page"]').count(), WAIT).toBe(1);
    await page().locator('#editor td', { hasText: '1' }).click(); // the table tools show too
    expect(await violations()).toEqual([]);
    await page().keyboard.press('Control+Shift+M');
    await page().locator('#source').waitFor();
    expect(await violations()).toEqual([]);

    await page().keyboard.press('Control+p');
    await page().keyboard.type(`axe${scheme}`);
    await expect.poll(() => page().locator('#open-results li').count(), WAIT).toBeGreaterThan(0);
    expect(await violations()).toEqual([]);
    await page().keyboard.press('Escape');

    await page().keyboard.press('Control+Shift+F');
    await page().keyboard.type('bold');
    await expect.poll(() => page().locator('.search-line mark').count(), WAIT).toBeGreaterThan(0);
    expect(await violations()).toEqual([]);

    await page().goto(h.server.url);
    await page().locator('#welcome').waitFor();
    expect(await violations()).toEqual([]);
  });
});
