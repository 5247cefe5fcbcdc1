// @vitest-environment node
// The editor's page runs only its own scripts: the build's files and its
// inline scripts as built, by their SHA-256.
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import { describe, expect, test } from 'vitest';
import { scriptPolicy, withScriptPolicy } from '../../script-policy-plugin.js';

const sha = (s) => `'sha256-${createHash('sha256').update(s).digest('base64')}'`;

describe('the page’s script policy', () => {
  test('names each inline script by its hash, and no script with a src', () => {
    const a = '\n  window.a = 1;\n';
    const b = 'b()';
    const html = `<head><meta charset="utf-8" /><script>${a}</script><script type="module" src="./assets/x.js"></script><SCRIPT type="text/javascript">${b}</SCRIPT></head>`;
    expect(scriptPolicy(html)).toBe(`script-src 'self' ${sha(a)} ${sha(b)}; object-src 'none'; base-uri 'self'`);
    expect(scriptPolicy('<p>no scripts</p>')).toBe("script-src 'self'; object-src 'none'; base-uri 'self'");
  });

  test('comes right after the charset, ahead of every script, and the page is otherwise unchanged', () => {
    const page = fs.readFileSync(new URL('../../index.html', import.meta.url), 'utf8');
    const out = withScriptPolicy(page);
    const meta = out.indexOf('<meta http-equiv="Content-Security-Policy"');
    expect(meta).toBeGreaterThan(out.indexOf('<meta charset'));
    expect(meta).toBeLessThan(out.indexOf('<script'));
    expect(out.replace(/\n\s*<meta http-equiv="Content-Security-Policy"[^>]*>/, '')).toBe(page);
    // The page's own early read is allowed, by its hash.
    const inline = /<script>([\s\S]*?)<\/script>/.exec(page)[1];
    expect(out).toContain(sha(inline));
    expect(() => withScriptPolicy('<head><script>x</script></head>')).toThrow(/charset/);
  });
});
