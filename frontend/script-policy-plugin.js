// Gives the editor's page a Content-Security-Policy that runs only its own
// scripts: the build's files and the page's inline scripts as built, named
// by their SHA-256. A note is untrusted text (a shared folder, a cloned
// repository); should any of it ever reach the page as HTML, an event
// handler or a script in it does not run. The policy comes in a <meta>
// ahead of every script, so the page carries it wherever it is served from.
import { createHash } from 'node:crypto';

const INLINE = /<script(?![^>]*\ssrc=)[^>]*>([\s\S]*?)<\/script>/gi;

/** The policy for a page whose inline scripts are those of `html`. */
export function scriptPolicy(html) {
  const hashes = [...html.matchAll(INLINE)].map((m) => `'sha256-${createHash('sha256').update(m[1]).digest('base64')}'`);
  return ["script-src 'self'" + hashes.map((h) => ' ' + h).join(''), "object-src 'none'", "base-uri 'self'"].join('; ');
}

/** `html` with its policy in a <meta> right after the charset. */
export function withScriptPolicy(html) {
  const meta = `<meta http-equiv="Content-Security-Policy" content="${scriptPolicy(html)}" />`;
  const charset = /<meta charset="[^"]*"\s*\/?>/i.exec(html);
  if (!charset) throw new Error('the page has no <meta charset> to put its script policy after');
  const at = charset.index + charset[0].length;
  return html.slice(0, at) + '\n    ' + meta + html.slice(at);
}

export function scriptPolicyPlugin() {
  return {
    name: 'scribbet-script-policy',
    apply: 'build',
    transformIndexHtml: { order: 'post', handler: (html) => withScriptPolicy(html) },
  };
}
