// Case folding as the server's search does it: Unicode's full folding, one
// character at a time and without normalisation, so that "É" finds "é" and
// "Straße" is found by "strasse". A character's folded form is its upper
// case made lower case, again until that changes nothing, which gives the
// full folding's mappings ("ẞ" to "ß" to "ss", "ſ" to "s", "İ" to "i" with
// a combining dot).

const cache = new Map();

function foldChar(c) {
  let f = cache.get(c);
  if (f === undefined) {
    f = c;
    for (let next = f.toUpperCase().toLowerCase(); next !== f; next = f.toUpperCase().toLowerCase()) f = next;
    cache.set(c, f);
  }
  return f;
}

/** The folded form of `text`. */
export function fold(text) {
  let out = '';
  for (const c of text) out += foldChar(c);
  return out;
}

/**
 * Where the folded `query` occurs in `text`, as [start, end] offsets into
 * `text` (UTF-16), first to last and not overlapping; a hit that begins or
 * ends inside a character's folded form takes in the whole character.
 */
export function findFolded(text, query) {
  const q = fold(query);
  if (q === '') return [];
  let folded = '';
  const starts = []; // starts[i]: offset in text of the character folded[i] belongs to
  const ends = [];
  let at = 0;
  for (const c of text) {
    const f = foldChar(c);
    for (let k = 0; k < f.length; k++) {
      starts.push(at);
      ends.push(at + c.length);
    }
    folded += f;
    at += c.length;
  }
  const hits = [];
  for (let i = folded.indexOf(q); i >= 0; i = folded.indexOf(q, i + q.length)) {
    hits.push([starts[i], ends[i + q.length - 1]]);
  }
  return hits;
}
