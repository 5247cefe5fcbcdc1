// Cutting a long Markdown text into parts that parse on their own to the
// same top-level blocks as the whole text does, so that the parts can be
// parsed apart (in workers, in parallel) and put together.
//
// A part starts at a line that follows a blank line and cannot continue
// anything before it: not indented, not a list item. Whether a cut really is
// a block boundary is not left to these rules: every part is parsed with
// the first line of the next one (the probe), which must come out as a new
// top-level block; where it does not (a fence or an HTML block goes on past
// the blank line), the two parts are parsed as one.
//
// References are the one thing that reaches across parts: `[x]` is a link
// only where the document defines `x`, anywhere in it. Each part is parsed
// with the definitions it may use in front of it (the candidates from a scan
// of the text), and the definitions the parts really hold are checked
// against those afterwards (see loader.js).

const BLANK = /^[ \t]*$/;
// A line that may continue a list item, an indented code block, or start a
// list item that joins the list before the blank line.
const CONTINUES = /^(?:[ \t]|[-+*](?:[ \t]|$)|\d{1,9}[.)](?:[ \t]|$))/;
const FENCE = /^ {0,3}(`{3,}|~{3,})/;
// HTML blocks that blank lines do not end, with what ends them.
const HTML_OPEN = [
  [/^ {0,3}<!--/, '-->'],
  [/^ {0,3}<(?:script|pre|style|textarea)(?:[\s>]|$)/i, /<\/(?:script|pre|style|textarea)>/i],
  [/^ {0,3}<\?/, '?>'],
  [/^ {0,3}<![A-Za-z]/, '>'],
  [/^ {0,3}<!\[CDATA\[/, ']]>'],
];

const ends = (line, end) => (typeof end === 'string' ? line.includes(end) : end.test(line));

/**
 * Offsets in `text` where a part may start (after the first), about `size`
 * characters apart; the first part is about `first` long.
 */
export function cutPoints(text, size, first = size) {
  const cuts = [];
  let fence = null;
  let html = null;
  let prevBlank = false;
  let last = 0;
  let pos = 0;
  while (pos < text.length) {
    const nl = text.indexOf('\n', pos);
    const end = nl < 0 ? text.length : nl;
    const line = text.slice(pos, end);
    const want = cuts.length === 0 ? first : size;
    if (fence) {
      const m = FENCE.exec(line);
      if (m && m[1][0] === fence[0] && m[1].length >= fence.length && BLANK.test(line.slice(m[0].length))) fence = null;
    } else if (html) {
      if (ends(line, html)) html = null;
    } else if (!BLANK.test(line)) {
      if (prevBlank && pos - last >= want && !CONTINUES.test(line)) {
        cuts.push(pos);
        last = pos;
      }
      const m = FENCE.exec(line);
      if (m && !(m[1][0] === '`' && line.slice(m[0].length).includes('`'))) fence = m[1];
      else {
        const open = HTML_OPEN.find(([re]) => re.test(line));
        if (open && !ends(line.slice(line.search(/</) + 2), open[1])) html = open[1];
      }
    }
    prevBlank = !fence && !html && BLANK.test(line);
    pos = end + 1;
  }
  return cuts;
}

/** The parts of `text` cut at `cuts`: [{start, end, line}] (line: 1-based line of start). */
export function partsOf(text, cuts) {
  const parts = [];
  let start = 0;
  let line = 1;
  for (const cut of [...cuts, text.length]) {
    if (cut <= start && cut !== text.length) continue;
    parts.push({ start, end: cut, line });
    for (let i = text.indexOf('\n', start); i >= 0 && i < cut; i = text.indexOf('\n', i + 1)) line++;
    start = cut;
  }
  return parts;
}

/** A label as Markdown compares labels: white space runs as one space, case folded. */
export function normalizeLabel(label) {
  return label
    .replace(/[\t\n\r ]+/g, ' ')
    .replace(/^ | $/g, '')
    .toLowerCase()
    .toUpperCase()
    .toLowerCase();
}

// A definition line, inside any quotes and list items: `[label]:` or, for
// a footnote, `[^label]:`.
const DEFINITION = /^(?:[ ]{0,3}(?:>[ ]?|[-+*][ \t]+|\d{1,9}[.)][ \t]+))*[ ]{0,3}\[(\^?)((?:[^\\[\]]|\\.){1,999})\]:/;

/**
 * The definitions `text` may hold: {kind: 'definition' | 'footnote', label,
 * id (normalized), line (the definition line as written)}. A scan of lines,
 * not a parse: what it finds is checked against the parsed parts.
 */
export function definitionCandidates(text) {
  const out = [];
  if (!text.includes(']:')) return out;
  let fence = null;
  let prevBlank = true;
  let prevDef = false;
  let pos = 0;
  while (pos < text.length) {
    const nl = text.indexOf('\n', pos);
    const end = nl < 0 ? text.length : nl;
    const line = text.slice(pos, end);
    pos = end + 1;
    const f = FENCE.exec(line);
    if (fence) {
      if (f && f[1][0] === fence[0] && f[1].length >= fence.length) fence = null;
      prevBlank = false;
      continue;
    }
    if (f) {
      fence = f[1];
      prevBlank = false;
      continue;
    }
    const m = (prevBlank || prevDef) && DEFINITION.exec(line);
    if (m) out.push({ kind: m[1] ? 'footnote' : 'definition', label: m[2], id: normalizeLabel(m[2]), line: line.trimStart() });
    prevDef = !!m;
    prevBlank = BLANK.test(line);
  }
  return out;
}

/** Whether `text` (lower-cased) could refer to a definition with normalized label `id`. */
export function mayRefer(lowerText, id) {
  // A label written across lines or in other case still holds each of
  // its words as written, in lower case; past ASCII, case folding can
  // change more than that, and the label is taken to be used.
  if (/[^\x00-\x7f]/.test(id)) return true;
  return id.split(' ').every((word) => lowerText.includes(word));
}

/** Markdown defining `defs` (candidates or found definitions), to put in front of a part. */
export function definitionPrefix(defs) {
  if (defs.length === 0) return '';
  // A blank line after each: a definition on the line after a footnote's
  // would be a line of that footnote.
  return defs.map((d) => (d.kind === 'footnote' ? `[^${d.label}]: x` : `[${d.label}]: x`)).join('\n\n') + '\n\n';
}
