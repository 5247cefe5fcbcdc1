// What the browser tests of a server with a password share: the password
// file, a free port, signing in on the editor's page, typing into a note.
import { execFileSync } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { binaryPath } from './server.js';

export const WAIT = { timeout: 20_000, interval: 100 };
export const PASSWORD = 'correct horse battery';

export function passwordFile(dir) {
  const file = path.join(dir, 'password');
  execFileSync(path.join(path.dirname(binaryPath()), 'scribbet-passwd'), [file], { input: PASSWORD + '\n', stdio: ['pipe', 'ignore', 'pipe'] });
  return file;
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

/** Signs in on the editor's sign-in page. */
export async function signInOnPage(page) {
  const password = page.locator('#sign-in-password');
  await password.waitFor({ state: 'visible', ...WAIT });
  await password.fill(PASSWORD);
  await password.press('Enter');
  await page.locator('#sign-in').waitFor({ state: 'hidden', ...WAIT });
}

/** Types `text` at the end of the note's first paragraph. */
export async function typeAtEnd(page, after, text) {
  await page.locator('#editor').getByText(after, { exact: false }).first().click();
  await page.keyboard.press('End');
  await page.keyboard.type(text);
}

