// The aliases documents give themselves in their front matter (`aliases:`),
// for wikilink completion. Found with the folder's search (only documents
// holding the word are read), read again only when the listing says a
// document changed, and only when completion asks.
import { readFrontMatter, stringList } from './front-matter.js';

/**
 * `search(text)` is the folder's search ({results: [{name}]}), `read(name)`
 * a document's text; `files()` the listing's entries ({name, modified}).
 */
export function createAliases({ search, read, files }) {
  let aliases = new Map(); // document name -> its aliases
  const known = new Map(); // document name -> {modified, list}
  let listing = null; // the listing the map was made for
  let loading = null;

  const load = async (entries) => {
    const byName = new Map(entries.map((f) => [f.name, f]));
    const { results } = await search('aliases');
    const next = new Map();
    for (const { name } of results) {
      const entry = byName.get(name);
      if (!entry) continue;
      let item = known.get(name);
      if (!item || item.modified !== entry.modified) {
        const text = await read(name).catch(() => null);
        const { data } = text === null ? { data: {} } : await readFrontMatter(text).catch(() => ({ data: {} }));
        item = { modified: entry.modified, list: stringList(data.aliases ?? data.alias) };
        known.set(name, item);
      }
      if (item.list.length) next.set(name, item.list);
    }
    aliases = next;
  };

  return {
    /** The aliases known now: Map of document name -> [alias]. */
    get current() {
      return aliases;
    },
    /** Reads them again if the listing changed since; resolves when done. */
    refresh() {
      const entries = files();
      if (entries === listing) return loading ?? Promise.resolve();
      listing = entries;
      loading = load(entries)
        .catch(() => {})
        .finally(() => (loading = null));
      return loading;
    },
  };
}
