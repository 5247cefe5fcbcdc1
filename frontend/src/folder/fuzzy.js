// Fuzzy matching of document names for quick open. Every word of the query
// must be found in a name, as one run of characters or, failing that, as
// letters in order (which finds "npp" in "notes/project-plan.md"). A run
// ranks above scattered letters; a match at the start of a segment or a word
// ranks higher, more so in the last segment (the file's own name), and most
// at its start; between equals the shorter name wins. Case and accents do
// not count. A query that extends the previous one only narrows its matches,
// so each keystroke of a growing query searches what the last one matched.

const SEPARATORS = new Set(['/', ' ', '-', '_', '.', '(', '[', ',']);

/** `name` in lower case without accents, one code unit for each of the name's. */
function simplify(name) {
  let out = '';
  for (let i = 0; i < name.length; i++) {
    const c = name[i];
    if (c < '\u0080') {
      out += c >= 'A' && c <= 'Z' ? String.fromCharCode(c.charCodeAt(0) + 32) : c;
      continue;
    }
    let s = c.toLowerCase();
    if (s.length === 1) s = s.normalize('NFD').replace(/\p{M}/gu, '');
    out += s.length === 1 ? s : c;
  }
  return out;
}

/** Whether a word or segment starts at `i` of `name`. */
function startsWord(name, low, i) {
  if (i === 0) return true;
  if (SEPARATORS.has(low[i - 1])) return true;
  // camelCase: an upper-case letter after a lower-case one
  const prev = name[i - 1];
  return name[i] !== low[i] && prev === low[i - 1] && prev !== prev.toUpperCase();
}

/**
 * How well `word` (simplified) matches the name, or -1 when it is not in it;
 * with `at`, the matched indexes are pushed to it. `base` is where the last
 * segment starts.
 */
function matchWord(name, low, base, word, at = null) {
  let best = -1;
  let bestStart = -1;
  for (let p = low.indexOf(word); p >= 0; p = low.indexOf(word, p + 1)) {
    const end = p + word.length;
    let score = 1000;
    if (startsWord(name, low, p)) score += 300;
    if (p >= base) score += p === base ? 400 : 200;
    if (end === low.length || SEPARATORS.has(low[end])) score += 100;
    if (score > best) {
      best = score;
      bestStart = p;
    }
  }
  if (best >= 0) {
    if (at) for (let i = 0; i < word.length; i++) at.push(bestStart + i);
    return best;
  }
  // Letters in order, each at the start of a word where one follows and
  // the letters after it still fit: latest[k] is the last place letter k
  // can take with room for the rest.
  const latest = new Array(word.length);
  for (let k = word.length - 1, end = low.length; k >= 0; k--) {
    end = end === 0 ? -1 : low.lastIndexOf(word[k], end - 1);
    if (end < 0) return -1;
    latest[k] = end;
  }
  let from = 0;
  let prev = -1;
  let score = 100;
  for (let k = 0; k < word.length; k++) {
    const c = word[k];
    let hit = low.indexOf(c, from);
    for (let j = hit; j >= 0 && j <= latest[k]; j = low.indexOf(c, j + 1)) {
      if (startsWord(name, low, j)) {
        hit = j;
        score += 30;
        break;
      }
    }
    if (prev >= 0 && hit > prev + 1) score -= Math.min(20, hit - prev);
    if (hit >= base) score += 5;
    at?.push(hit);
    prev = hit;
    from = hit + 1;
  }
  return score;
}

/**
 * A matcher over `names`: match(query, limit) gives the best `limit` names
 * for `query`, best first, as {name, indexes} (the matched characters,
 * ascending), and `total`, how many names match in all.
 */
export function createMatcher(names) {
  const lows = names.map(simplify);
  const bases = names.map((n) => n.lastIndexOf('/') + 1);
  const everything = names.map((_, i) => i);
  let last = { query: '', pool: everything };

  return function match(query, limit = 50) {
    const q = simplify(query.trim());
    if (q === '') {
      last = { query: '', pool: everything };
      return { total: names.length, items: names.slice(0, limit).map((name) => ({ name, indexes: [] })) };
    }
    const words = q.split(/\s+/);
    const pool = last.query !== '' && q.startsWith(last.query) ? last.pool : everything;
    const matched = [];
    // The best `limit` so far, best first: parallel arrays of scores and indexes.
    const topScore = [];
    const topIndex = [];
    // Whether name i with `score` goes before the one at top position k.
    const before = (score, i, k) => {
      const other = topScore[k];
      if (score !== other) return score > other;
      const j = topIndex[k];
      return names[i].length !== names[j].length ? names[i].length < names[j].length : i < j;
    };
    for (const i of pool) {
      let score = 0;
      for (const w of words) {
        const m = matchWord(names[i], lows[i], bases[i], w);
        if (m < 0) {
          score = -1;
          break;
        }
        score += m;
      }
      if (score < 0) continue;
      matched.push(i);
      const n = topScore.length;
      if (n === limit && !before(score, i, n - 1)) continue;
      let lo = 0;
      let hi = n;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (before(score, i, mid)) hi = mid;
        else lo = mid + 1;
      }
      topScore.splice(lo, 0, score);
      topIndex.splice(lo, 0, i);
      if (topScore.length > limit) {
        topScore.pop();
        topIndex.pop();
      }
    }
    last = { query: q, pool: matched };
    return {
      total: matched.length,
      items: topIndex.map((i) => {
        const at = [];
        for (const w of words) matchWord(names[i], lows[i], bases[i], w, at);
        return { name: names[i], indexes: [...new Set(at)].sort((a, b) => a - b) };
      }),
    };
  };
}
