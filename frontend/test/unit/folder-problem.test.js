import { afterEach, expect, test, vi } from 'vitest';
import { Folder } from '../../src/folder/folder.js';
import { listFolder } from '../../src/server/folder-api.js';
import { createBanners } from '../../src/ui/notices.js';
import { showFolderProblems } from '../../src/ui/folder-problem.js';

afterEach(() => vi.unstubAllGlobals());

// The listing's answers in turn, as the server sends them.
function answers(...list) {
  vi.stubGlobal('fetch', async () => {
    const { status, body } = list.shift();
    return new Response(JSON.stringify(body) + '\n', { status, headers: { 'Content-Type': 'application/json' } });
  });
}

const missing = 'The data directory /home/ann/data does not exist. Create it (mkdir -p /home/ann/data), or start scribbet with --data-dir set to the folder of your notes.';

function page() {
  const container = document.createElement('div');
  const folder = new Folder({ listFolder });
  showFolderProblems(folder, createBanners(container));
  return { folder, banner: () => container.querySelector('[data-key="folder"]') };
}

test("the server's account of a folder it cannot read is shown in its words until the folder reads again", async () => {
  answers({ status: 500, body: { error: 'failed to list files', detail: missing } }, { status: 200, body: { files: [], truncated: false } });
  const { folder, banner } = page();
  await folder.refresh();
  expect(folder.error).toBe(missing);
  expect(banner().getAttribute('role')).toBe('alert');
  expect(banner().querySelector('p').textContent).toBe(missing);

  banner().querySelector('button').click();
  await vi.waitFor(() => expect(folder.loaded).toBe(true));
  expect(folder.error).toBe('');
  expect(banner()).toBe(null);
});

test("without the server's account the side panel names the answer, and no banner shows", async () => {
  answers({ status: 500, body: { error: 'failed to list files' } });
  const { folder, banner } = page();
  await folder.refresh();
  expect(folder.error).toBe('Could not list the notes folder: the server answered 500: failed to list files.');
  expect(banner()).toBe(null);
});
