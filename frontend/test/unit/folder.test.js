import { describe, expect, test } from 'vitest';
import { Folder } from '../../src/folder/folder.js';

/** A listing read that resolves when told to. */
function slowListing() {
  const pending = [];
  return {
    pending,
    listFolder: () => new Promise((resolve, reject) => pending.push({ resolve, reject })),
  };
}

const entry = (name, size = 1) => ({ name, size, modified: '2026-01-01T00:00:00.000Z', document: name.endsWith('.md') });

describe('the folder listing', () => {
  test('refreshes asked for during a read share one more read, started after them', async () => {
    const api = slowListing();
    const folder = new Folder(api);
    let changes = 0;
    folder.addEventListener('change', () => changes++);
    const first = folder.refresh();
    const second = folder.refresh();
    const third = folder.refresh();
    expect(api.pending).toHaveLength(1);
    api.pending[0].resolve({ files: [entry('old.md')], truncated: false });
    await Promise.resolve();
    await Promise.resolve();
    expect(api.pending).toHaveLength(2);
    api.pending[1].resolve({ files: [entry('new.md')], truncated: false });
    await Promise.all([first, second, third]);
    expect(folder.documentNames()).toEqual(['new.md']);
    expect(changes).toBe(1);
  });

  test('a failed read keeps the last listing and says why', async () => {
    let fail = false;
    const folder = new Folder({
      listFolder: async () => {
        if (fail) throw new Error('The scribbet server cannot be reached.');
        return { files: [entry('a.md'), entry('b.png')], truncated: true };
      },
    });
    await folder.refresh();
    fail = true;
    await folder.refresh();
    expect(folder.error).toMatch(/cannot be reached/);
    expect(folder.documentNames()).toEqual(['a.md']);
    expect(folder.truncated).toBe(true);
  });

  test("the editor's save updates its entry; a document not listed yet is read with the rest", async () => {
    let reads = 0;
    const folder = new Folder({
      listFolder: async () => {
        reads++;
        return { files: [entry('a.md')], truncated: false };
      },
    });
    await folder.refresh();
    await folder.saved('a.md', 'Grüße\n', new Date('2026-12-21T13:55:59.123Z'));
    expect(folder.get('a.md')).toEqual({ ...entry('a.md', 8), modified: '2026-12-21T13:55:59.123Z' });
    expect(reads).toBe(1);
    await folder.saved('new.md', 'x');
    expect(reads).toBe(2);
  });
});

test('a refresh that may join a read under way asks for no second one', async () => {
  const api = slowListing();
  const folder = new Folder(api);
  const first = folder.refresh();
  const joined = folder.refresh({ joining: true });
  api.pending[0].resolve({ files: [entry('a.md')], truncated: false });
  await Promise.all([first, joined]);
  expect(api.pending).toHaveLength(1);
  expect(folder.documentNames()).toEqual(['a.md']);
});
