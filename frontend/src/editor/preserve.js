// What the editor keeps of a file as it is, without showing it: a byte
// order mark and front matter before the body it edits, and the file's line
// endings (the editor's text has LF). See source/source.js for the body.

import { matchSequences } from './markdown/match.js';

export { matchSequences };

const FRONT_MATTER = /^(---|\+\+\+)[ \t]*\r?\n(?:[^]*?\r?\n)?(\1|\.\.\.)[ \t]*(?:\r?\n|$)/;

/**
 * Splits raw file text into what the editor should not see (a byte order
 * mark and front matter, kept as `prefix`) and the body it edits, with CRLF
 * line endings turned into LF. `rawOffset(i)` maps an offset in `body` back
 * to the raw text; `eol` is the line ending new text should use.
 */
export function splitEnvelope(raw) {
  let prefixLen = 0;
  if (raw.startsWith('\uFEFF')) prefixLen = 1;
  const fm = FRONT_MATTER.exec(raw.slice(prefixLen));
  if (fm && (fm[1] === '---' ? fm[2] !== '+++' : fm[2] === '+++')) prefixLen += fm[0].length;
  const prefix = raw.slice(0, prefixLen);
  const rawBody = raw.slice(prefixLen);

  // Offsets (in the body) of each removed "\r", ascending.
  const removed = [];
  let body = rawBody;
  if (rawBody.includes('\r\n')) {
    const parts = rawBody.split('\r\n');
    let pos = 0;
    for (let i = 0; i < parts.length - 1; i++) {
      pos += parts[i].length;
      removed.push(pos);
      pos += 1; // the "\n" that stays
    }
    body = parts.join('\n');
  }
  const crlf = removed.length;
  const lf = (body.match(/\n/g) || []).length;
  const eol = crlf > 0 && crlf * 2 >= lf ? '\r\n' : '\n';

  const rawOffset = (i) => {
    // Number of removed "\r" before body offset i.
    let lo = 0;
    let hi = removed.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (removed[mid] < i) lo = mid + 1;
      else hi = mid;
    }
    return i + lo;
  };
  return { prefix, body, rawBody, rawOffset, eol, crs: removed };
}

/**
 * Reference definitions inside a block (in a list or a quote), as top-level
 * Markdown lines: the editor inlines them into their links, so a rewritten
 * block would lose them for links elsewhere that still use them.
 */
export function nestedDefinitions(node, out = []) {
  for (const child of node.children || []) {
    if (child.type === 'definition') {
      const url = /[\s()<>]/.test(child.url) || child.url === '' ? `<${child.url.replace(/[<>]/g, encodeURIComponent)}>` : child.url;
      const title = child.title == null ? '' : ` "${child.title.replace(/["\\]/g, '\\$&')}"`;
      out.push(`[${child.label ?? child.identifier}]: ${url}${title}`);
    } else nestedDefinitions(child, out);
  }
  return out;
}
