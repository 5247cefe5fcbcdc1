// Fuzzy matching of document names for quick open (fuzzysort: contiguous
// runs and matches at the start of a word or segment rank first). A query
// that extends the previous one only narrows its matches, so each keystroke
// of a growing query searches what the last one matched.
import fuzzysort from 'fuzzysort';

/**
 * A matcher over `names`: match(query, limit) gives the best `limit` names
 * for `query`, best first, as {name, indexes} (the matched characters), and
 * `total`, how many names match in all.
 */
export function createMatcher(names) {
  const prepared = new Map(names.map((name) => [name, fuzzysort.prepare(name)]));
  const all = [...prepared.values()];
  let last = { query: '', pool: all };
  return function match(query, limit = 50) {
    const q = query.trim();
    if (q === '') {
      last = { query: '', pool: all };
      return { total: names.length, items: names.slice(0, limit).map((name) => ({ name, indexes: [] })) };
    }
    // Every word of the query must match, so a longer query matches a subset.
    const pool = last.query !== '' && q.startsWith(last.query) ? last.pool : all;
    const found = fuzzysort.go(q, pool, { limit: 0, threshold: 0 });
    last = { query: q, pool: found.map((r) => prepared.get(r.target)) };
    return {
      total: found.length,
      items: found.slice(0, limit).map((r) => ({ name: r.target, indexes: [...r.indexes] })),
    };
  };
}
