// Wikilinks: `[[Note]]`, `[[Note|label]]`, `[[Note#Heading]]` (and
// `[[#Heading]]`, a heading of the note itself). A target names a document
// by its name without ".md", with as much of its folder path as it needs:
// it leads to the document of that name nearest to the linking note, one in
// the note's own folder first, then the one with the fewest folders, then
// the first in name order; case is ignored only when no name matches as
// written. A leading "/" names the path from the folder's top. A target with another ending (`[[plan.pdf]]`) names any file.
import { createMatcher } from './fuzzy.js';

/** A wikilink in text: `[[`, then no brackets or line break, then `]]`; a `!` before it embeds. */
export const WIKILINK = /(!?)\[\[([^[\]\n]+)\]\]/g;

/**
 * The parts of a wikilink's inside (between the brackets): {target, heading,
 * label}, each "" when absent, and where the target ends (its length).
 */
export function parseInside(inside) {
  const bar = inside.indexOf('|');
  const link = bar < 0 ? inside : inside.slice(0, bar);
  const label = bar < 0 ? '' : inside.slice(bar + 1);
  const hash = link.indexOf('#');
  const target = (hash < 0 ? link : link.slice(0, hash)).trim();
  const heading = hash < 0 ? '' : link.slice(hash + 1).trim();
  return { target, heading, label, link };
}

/**
 * Every wikilink in `text`: {start, end, target, heading, label, embed,
 * targetStart, targetEnd} with offsets into `text` (targetStart..targetEnd:
 * the target as written, without spaces around it).
 */
export function findWikilinks(text) {
  const out = [];
  if (!text.includes('[[')) return out;
  WIKILINK.lastIndex = 0;
  for (let m; (m = WIKILINK.exec(text)); ) {
    const inside = m[2];
    const parts = parseInside(inside);
    const open = m.index + m[1].length + 2;
    const lead = parts.link.length - parts.link.trimStart().length;
    out.push({
      start: m.index,
      end: m.index + m[0].length,
      embed: m[1] === '!',
      ...parts,
      targetStart: open + lead,
      targetEnd: open + lead + parts.target.length,
    });
  }
  return out;
}

const folderOf = (name) => name.slice(0, Math.max(0, name.lastIndexOf('/')));
const depth = (name) => name.split('/').length;
const stem = (name) => (name.toLowerCase().endsWith('.md') ? name.slice(0, -3) : name);
const lastSegment = (path) => path.slice(path.lastIndexOf('/') + 1);

/**
 * The folder's names prepared for resolving: `files` are the listing's
 * entries ({name, document}). Build one per listing.
 */
export function linkIndex(files) {
  const byStem = new Map(); // last segment without ".md" -> names
  const byLower = new Map();
  const add = (map, key, name) => {
    const list = map.get(key);
    if (list) list.push(name);
    else map.set(key, [name]);
  };
  for (const f of files) {
    const key = lastSegment(f.document ? stem(f.name) : f.name);
    add(byStem, key, f.name);
    add(byLower, key.toLowerCase(), f.name);
  }
  const documents = new Set(files.filter((f) => f.document).map((f) => f.name));
  const all = new Set(files.map((f) => f.name));
  return { byStem, byLower, documents, all };
}

/** Of the names a target matches, the one nearest to document `from`. */
function nearest(candidates, from) {
  const here = folderOf(from);
  let best = null;
  for (const name of candidates) {
    if (best === null) {
      best = name;
      continue;
    }
    const a = folderOf(name) === here;
    const b = folderOf(best) === here;
    if (a !== b) {
      if (a) best = name;
      continue;
    }
    const da = depth(name);
    const db = depth(best);
    if (da !== db ? da < db : name < best) best = name;
  }
  return best;
}

/**
 * The name wikilink target `target` leads to from document `from`, or null
 * when nothing in `index` (see linkIndex) matches.
 */
export function resolveWikilink(target, from, index) {
  let t = target.trim();
  // A leading "/" gives the whole path from the folder's top.
  const whole = t.startsWith('/');
  t = t.replace(/^\/+/, '');
  if (t === '') return null;
  const wantsDocument = !/\.[^./]+$/.test(t) || t.toLowerCase().endsWith('.md');
  if (wantsDocument) t = stem(t);
  const keyOf = (name) => (index.documents.has(name) ? stem(name) : name);
  const fits = (name, want, fold) => {
    const key = fold ? keyOf(name).toLowerCase() : keyOf(name);
    if (wantsDocument !== index.documents.has(name)) return false;
    return key === want || (!whole && key.endsWith('/' + want));
  };
  const last = lastSegment(t);
  const exact = (index.byStem.get(last) ?? []).filter((n) => fits(n, t, false));
  if (exact.length) return nearest(exact, from);
  const lower = t.toLowerCase();
  const folded = (index.byLower.get(last.toLowerCase()) ?? []).filter((n) => fits(n, lower, true));
  return folded.length ? nearest(folded, from) : null;
}

/**
 * The name of the document an unresolved target creates: in the linking
 * note's folder, with ".md" added unless it has it.
 */
export function newNoteName(target, from) {
  const t = target.trim().replace(/^\/+/, '');
  const name = t.toLowerCase().endsWith('.md') ? t : `${t}.md`;
  const folder = folderOf(from);
  return folder ? `${folder}/${name}` : name;
}

/**
 * The shortest target that leads to document `name` from `from`: its own
 * name without ".md" when that resolves to it, else more of its path (from
 * the top, "/B", when a nearer note has its whole path's name).
 */
export function targetFor(name, from, index) {
  const key = stem(name);
  const segments = key.split('/');
  for (let i = segments.length - 1; i > 0; i--) {
    const t = segments.slice(i).join('/');
    if (resolveWikilink(t, from, index) === name) return t;
  }
  return resolveWikilink(key, from, index) === name ? key : `/${key}`;
}

/**
 * Completion for a wikilink being typed: the documents (and their aliases)
 * best matching `query`, best first, as {name, label, insert, alias}:
 * `insert` is what goes between the brackets. `aliases` maps document names
 * to their aliases. A document matched by its own name comes before one
 * matched by an alias only; among names, the quick-open matcher's order.
 */
export function createCompletion(index, names, aliases = new Map()) {
  const stems = names.map(stem);
  const matchNames = createMatcher(stems);
  const aliasList = [];
  for (const [name, list] of aliases) for (const alias of list) aliasList.push({ name, alias });
  const matchAliases = createMatcher(aliasList.map((a) => a.alias));
  const byStem = new Map(stems.map((s, i) => [s, names[i]]));
  return function complete(query, from, limit = 20) {
    const out = [];
    const seen = new Set();
    for (const item of matchNames(query, limit).items) {
      const name = byStem.get(item.name);
      seen.add(name);
      out.push({ name, label: item.name, insert: targetFor(name, from, index), alias: '' });
    }
    if (query.trim() !== '') {
      for (const item of matchAliases(query, limit).items) {
        if (out.length >= limit) break;
        for (const a of aliasList.filter((x) => x.alias === item.name)) {
          if (seen.has(a.name + '\0' + a.alias)) continue;
          seen.add(a.name + '\0' + a.alias);
          out.push({ name: a.name, label: a.alias, insert: `${targetFor(a.name, from, index)}|${a.alias}`, alias: a.alias });
        }
      }
    }
    return out.slice(0, limit);
  };
}
