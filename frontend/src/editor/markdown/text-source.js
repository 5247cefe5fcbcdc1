// Where each character of a text node's value is in the file. A text node
// of the syntax tree holds what the file means (escapes read, character
// references decoded, line endings with the spaces before them and the
// container prefix after them taken out); its characters are paired with
// the source between its start and end.
import { decodeNamedCharacterReference } from 'decode-named-character-reference';

const PUNCT = /[!-/:-@[-`{-~]/;
const CHAR_REF = /^&(?:#[xX]([0-9a-fA-F]{1,6})|#([0-9]{1,7})|([A-Za-z][A-Za-z0-9]{0,31}));/;

function decodeRef(m) {
  if (m[3] !== undefined) {
    const v = decodeNamedCharacterReference(m[3]);
    return v === false ? null : v;
  }
  const code = m[1] !== undefined ? parseInt(m[1], 16) : parseInt(m[2], 10);
  if (code === 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return '\uFFFD';
  return String.fromCodePoint(code);
}

/**
 * The source offset of every offset of text node value `value` read from
 * `text` between `s` and `e`: value.length + 1 offsets (character j's
 * source is [out[j], out[j + 1]); a character reference giving more than
 * one character is the first one's, the others are empty after it), or
 * null when the two do not pair.
 */
export function valueOffsets(value, text, s, e) {
  const out = new Array(value.length + 1);
  let i = s;
  let j = 0;
  while (j < value.length) {
    const c = value[j];
    out[j] = i;
    if (c === '\n' && text[i] !== '&') {
      let k = i;
      while (k < e && (text[k] === ' ' || text[k] === '\t')) k++;
      if (text[k] !== '\n') return null;
      k++;
      while (k < e && text[k] !== value[j + 1] && (text[k] === ' ' || text[k] === '\t' || text[k] === '>')) k++;
      i = k;
      j++;
      continue;
    }
    if (text[i] === '\\' && i + 1 < e && PUNCT.test(text[i + 1]) && text[i + 1] === c) {
      i += 2;
      j++;
      continue;
    }
    if (text[i] === '&') {
      const m = CHAR_REF.exec(text.slice(i, i + 40));
      const decoded = m && decodeRef(m);
      if (decoded && value.startsWith(decoded, j)) {
        i += m[0].length;
        for (let x = 1; x < decoded.length; x++) out[j + x] = i;
        j += decoded.length;
        continue;
      }
    }
    if (text[i] !== c) return null;
    i++;
    j++;
  }
  if (i !== e) return null;
  out[value.length] = e;
  return out;
}

/** Whether value character `c` at source offset `at` of `text` is a line ending of the source (not a character reference). */
export const isLineEnding = (c, text, at) => c === '\n' && text[at] !== '&';
