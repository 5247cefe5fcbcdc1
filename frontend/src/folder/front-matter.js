// The YAML front matter at the top of a document (`---` lines around it):
// read as data, and changed one value at a time, so that every other byte
// of it (comments, quoting, order, spacing) stays as written. The YAML
// library is loaded only for a document that has front matter.
import { splitEnvelope } from '../editor/preserve.js';

const loadYaml = () => import('yaml');

/**
 * Where the front matter of `text` is: {start, end} of its YAML between the
 * `---` lines, as offsets in `text`, or null when it has none (or it is
 * TOML, between `+++` lines).
 */
export function frontMatterRange(text) {
  const { prefix } = splitEnvelope(text);
  const bom = prefix.startsWith('\uFEFF') ? 1 : 0;
  if (!prefix.startsWith('---', bom)) return null;
  const open = prefix.indexOf('\n', bom) + 1;
  if (open === 0) return null;
  // The closing line is the last line of the prefix that is "---" or "...".
  const lines = prefix.slice(open).split(/(?<=\n)/);
  let end = prefix.length;
  for (let i = lines.length - 1; i >= 0; i--) {
    end -= lines[i].length;
    if (/^(---|\.\.\.)[ \t]*\r?\n?$/.test(lines[i])) break;
  }
  return end >= open ? { start: open, end } : null;
}

/** The front matter of `text` as data ({} when it has none or it cannot be read), and its YAML document. */
export async function readFrontMatter(text) {
  const range = frontMatterRange(text);
  if (!range) return { data: {}, doc: null, range: null };
  const YAML = await loadYaml();
  const doc = YAML.parseDocument(text.slice(range.start, range.end));
  let data = {};
  try {
    if (doc.errors.length === 0) data = doc.toJS() ?? {};
  } catch {
    data = {};
  }
  return { data: data && typeof data === 'object' && !Array.isArray(data) ? data : {}, doc, range };
}

/** The strings of a front matter value that may be one string or a list of them. */
export function stringList(value) {
  if (value == null) return [];
  if (Array.isArray(value)) return value.filter((v) => v != null && typeof v !== 'object').map(String);
  if (typeof value === 'object') return [];
  return String(value)
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);
}

/**
 * A scalar's YAML for string `value`: plain where YAML reads it back as the
 * same string, else in double quotes.
 */
function scalarSource(YAML, value, wanted) {
  if (value !== '' && !/^\s|\s$|\n/.test(value)) {
    try {
      if (YAML.parse(`k: ${value}`)?.k === wanted && !/[#:]\s|\s#|^[-?:,[\]{}#&*!|>'"%@`]/.test(value)) return value;
    } catch {
      // quoted below
    }
  }
  return JSON.stringify(value);
}

/**
 * `text` with front matter key `key` set to `value` (a string; what YAML
 * reads as a number or true/false stays one), changing only that value's
 * bytes; a new key goes on a line of its own at the end. Null when the
 * front matter cannot be read as a mapping.
 */
export async function setFrontMatterValue(text, key, value) {
  const { doc, range } = await readFrontMatter(text);
  if (!doc || doc.errors.length || (doc.contents && !YAMLisMap(doc.contents))) return null;
  const YAML = await loadYaml();
  const typed = (() => {
    try {
      const v = YAML.parse(`k: ${value}`)?.k;
      return typeof v === 'number' || typeof v === 'boolean' ? v : value;
    } catch {
      return value;
    }
  })();
  const source = typeof typed === 'string' ? scalarSource(YAML, value, value) : value;
  const pair = doc.contents?.items.find((p) => String(p.key?.value ?? p.key) === key);
  let next;
  const empty = pair?.value?.value === null && !pair.value.source;
  if (pair && pair.value?.range && !empty) {
    const [s, e] = pair.value.range;
    const inner = text.slice(range.start, range.end);
    next = text.slice(0, range.start) + inner.slice(0, s) + source + inner.slice(e) + text.slice(range.end);
  } else if (pair) {
    // `key:` with no value yet: the value goes after the colon.
    const at = range.start + pair.key.range[1];
    const colon = text.indexOf(':', at);
    next = text.slice(0, colon + 1) + ' ' + source + text.slice(colon + 1);
  } else {
    const inner = text.slice(range.start, range.end);
    const eol = inner.includes('\r\n') || text.slice(range.end).startsWith('---\r\n') ? '\r\n' : '\n';
    const sep = inner === '' || inner.endsWith('\n') ? '' : eol;
    next = text.slice(0, range.end) + sep + `${scalarSource(YAML, key, key)}: ${source}${eol}` + text.slice(range.end);
  }
  const check = await readFrontMatter(next);
  const got = check.data[key];
  return got === typed || String(got) === value ? next : null;
}

function YAMLisMap(node) {
  return Array.isArray(node.items) && node.items.every((p) => p && 'key' in p);
}

/**
 * `text` with the list under front matter key `key` holding `items` (strings),
 * in the list's own style: items that stay in place keep their bytes, a flow
 * list (`[a, b]`) is written as one again, a block list (`- a` lines) gets a
 * line per item with the same indentation. Null when `key` is no list of
 * plain values, or the result would not read back as `items`.
 */
export async function setFrontMatterList(text, key, items) {
  const { doc, range } = await readFrontMatter(text);
  if (!doc || doc.errors.length || !doc.contents || !YAMLisMap(doc.contents)) return null;
  const YAML = await loadYaml();
  const pair = doc.contents.items.find((p) => String(p.key?.value ?? p.key) === key);
  const seq = pair?.value;
  if (!seq || !Array.isArray(seq.items) || !seq.range || seq.items.some((i) => !i || !i.range || typeof i.value === 'object')) return null;
  const inner = text.slice(range.start, range.end);
  const quoted = (v) => scalarSource(YAML, v, v);
  // An item that stays where it was keeps its own bytes (quotes, comments).
  const itemSource = (v, i) => {
    const old = seq.items[i];
    return old && String(old.value) === v ? inner.slice(old.range[0], old.range[1]).trimEnd() : quoted(v);
  };
  let out;
  if (seq.items.length === items.length) {
    // Each item in place: only those that changed are written.
    out = inner;
    for (let i = items.length - 1; i >= 0; i--) {
      const item = seq.items[i];
      if (String(item.value) === items[i]) continue;
      out = out.slice(0, item.range[0]) + quoted(items[i]) + out.slice(item.range[1]);
    }
  } else if (seq.flow) {
    out = inner.slice(0, seq.range[0]) + `[${items.map(itemSource).join(', ')}]` + inner.slice(seq.range[1]);
  } else if (seq.items.length) {
    // A block list: each item on a line of its own, as the first one is.
    const first = seq.items[0].range[0];
    const lineStart = inner.lastIndexOf('\n', first) + 1;
    const lead = inner.slice(lineStart, first);
    const last = seq.items[seq.items.length - 1].range[1];
    const eol = inner.includes('\r\n') ? '\r\n' : '\n';
    out = inner.slice(0, lineStart) + items.map((v, i) => lead + itemSource(v, i)).join(eol) + inner.slice(last);
  } else {
    return null;
  }
  const next = text.slice(0, range.start) + out + text.slice(range.end);
  const check = await readFrontMatter(next);
  const got = check.data[key];
  return Array.isArray(got) && got.length === items.length && got.every((v, i) => String(v) === items[i]) ? next : null;
}
