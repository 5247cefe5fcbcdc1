// The views of the open note beside it: its outline (from the editor's own
// document, the heading in view highlighted), the notes that link to it
// (and those that name it without a link, each one click from linked), and
// the folder's tags.
import { findWikilinks } from '../folder/wikilinks.js';
import { showPlace } from '../editor/goto.js';

const el = (tag, props = {}, ...children) => {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null) e.setAttribute(k, v);
  }
  e.append(...children.filter((c) => c !== null && c !== undefined));
  return e;
};
const folderOfName = (name) => name.slice(0, Math.max(0, name.lastIndexOf('/')));
const stemOf = (name) => name.slice(name.lastIndexOf('/') + 1).replace(/\.md$/i, '');

/** The top-level headings of `doc` with their positions: [{level, text, pos}]. */
export function outlineOf(doc) {
  const out = [];
  doc.forEach((node, pos) => {
    if (node.type.name === 'heading') out.push({ level: node.attrs.level, text: node.textContent, pos });
  });
  return out;
}

/** Of `tops` (the headings' distances from the top of the window, in order), the index of the heading being read. */
export function currentHeading(tops, line) {
  let current = tops.length ? 0 : -1;
  for (let i = 0; i < tops.length; i++) if (tops[i] <= line) current = i;
  return current;
}

/** The outline in `list` (a <ul>) with `note` for its state; `view()` is the open editor's view or null. */
export function createOutline({ list, note }, { view }) {
  let headings = [];
  let current = -1;
  const mark = () => {
    const v = view();
    if (!v || headings.length === 0) return;
    const tops = headings.map((h) => {
      try {
        return v.coordsAtPos(Math.min(h.pos + 1, v.state.doc.content.size)).top;
      } catch {
        return Infinity;
      }
    });
    const i = currentHeading(tops, window.innerHeight / 3);
    if (i === current) return;
    list.children[current]?.removeAttribute('aria-current');
    current = i;
    list.children[current]?.setAttribute('aria-current', 'location');
  };
  const render = () => {
    const v = view();
    headings = v ? outlineOf(v.state.doc) : [];
    current = -1;
    const min = Math.min(...headings.map((h) => h.level));
    list.replaceChildren(
      ...headings.map((h, i) =>
        el(
          'li',
          { class: `outline-item level-${h.level}`, style: `--depth: ${h.level - min}` },
          el('button', { type: 'button', 'data-index': String(i) }, h.text || '(untitled)'),
        ),
      ),
    );
    note.textContent = v ? (headings.length ? '' : 'This note has no headings.') : 'No note is open.';
    note.hidden = note.textContent === '';
    mark();
  };
  list.addEventListener('click', (e) => {
    const b = e.target.closest('button[data-index]');
    const v = view();
    if (!b || !v) return;
    const h = headings[Number(b.dataset.index)];
    if (h) showPlace(v, { from: h.pos + 1, to: h.pos + 1 });
  });
  let frame = 0;
  window.addEventListener(
    'scroll',
    () => {
      if (!frame) frame = requestAnimationFrame(() => ((frame = 0), mark()));
    },
    { passive: true },
  );
  let timer = null;
  return {
    /** The document changed (soon drawn again) or another one opened (at once). */
    changed({ now = false } = {}) {
      clearTimeout(timer);
      if (now) render();
      else timer = setTimeout(render, 250);
    },
    mark,
  };
}

/**
 * Turns the first mention of `name` on line `line` (1-based) of `text` that
 * is not in a link into the wikilink `[[target]]` (`[[target|as written]]`
 * when written otherwise); null when the line holds none.
 */
export function linkMention(text, line, name, target) {
  const lines = text.split('\n');
  const at = lines[line - 1];
  if (at === undefined) return null;
  const taken = [];
  for (const w of findWikilinks(at)) taken.push([w.start, w.end]);
  for (const m of at.matchAll(/\[[^\]]*\]\([^)]*\)|`[^`]*`/g)) taken.push([m.index, m.index + m[0].length]);
  const low = at.toLowerCase();
  const want = name.toLowerCase();
  for (let i = low.indexOf(want); i >= 0; i = low.indexOf(want, i + 1)) {
    const end = i + want.length;
    if (taken.some(([a, b]) => i < b && end > a)) continue;
    // A whole word: not inside a longer one.
    if (/[\p{L}\p{N}]/u.test(at[i - 1] ?? '') || /[\p{L}\p{N}]/u.test(at[end] ?? '')) continue;
    const written = at.slice(i, end);
    const link = written === target ? `[[${target}]]` : `[[${target}|${written}]]`;
    lines[line - 1] = at.slice(0, i) + link + at.slice(end);
    return lines.join('\n');
  }
  return null;
}

/**
 * The links panel in `root`: linked mentions of the open note (from the
 * folder's index) and unlinked ones (from the search), each opening its
 * note at the line; an unlinked one is linked with one click.
 */
export function createLinksPanel(root, { name, links, search, open, linkIn }) {
  let generation = 0;
  const item = (doc, line, text, extra) =>
    el(
      'li',
      {},
      el('button', { type: 'button', class: 'mention', title: `${doc}, line ${line}`, onclick: () => open(doc, line) }, el('span', { class: 'mention-line' }, text.trim() || '(empty line)')),
      extra,
    );
  const group = (doc, children) => el('li', { class: 'mention-note' }, el('button', { type: 'button', class: 'note-name', onclick: () => open(doc) }, doc), el('ul', {}, ...children));

  const render = async () => {
    const g = ++generation;
    const current = name();
    if (!current) {
      root.replaceChildren(el('p', { class: 'hint' }, 'No note is open.'));
      return;
    }
    const stem = stemOf(current);
    const [linked, found] = await Promise.all([links(current).catch((err) => ({ error: err.message })), search(stem).catch(() => ({ results: [] }))]);
    if (g !== generation) return;
    const sections = [el('h3', {}, 'Linked mentions')];
    const seen = new Set();
    if (linked.error) sections.push(el('p', { class: 'hint' }, linked.error));
    else {
      const byDoc = new Map();
      for (const b of linked.backlinks) {
        seen.add(`${b.name}\0${b.line}`);
        if (!byDoc.has(b.name)) byDoc.set(b.name, []);
        byDoc.get(b.name).push(item(b.name, b.line, b.text));
      }
      sections.push(byDoc.size ? el('ul', { class: 'mentions' }, ...[...byDoc].map(([doc, items]) => group(doc, items))) : el('p', { class: 'hint' }, 'No note links here yet.'));
    }
    sections.push(el('h3', {}, 'Unlinked mentions'));
    const want = stem.toLowerCase();
    const byDoc = new Map();
    for (const r of found.results ?? []) {
      if (r.name === current) continue;
      for (const m of r.matches ?? []) {
        if (seen.has(`${r.name}\0${m.line}`) || !m.text.toLowerCase().includes(want)) continue;
        if (linkMention(m.text, 1, stem, stem) === null) continue;
        if (!byDoc.has(r.name)) byDoc.set(r.name, []);
        const button = el('button', { type: 'button', class: 'link-it', title: `Make "${stem}" a link here` }, 'Link');
        button.addEventListener('click', async () => {
          button.disabled = true;
          const done = await linkIn(r.name, m.line, stem, folderOfName(current));
          if (!done) button.disabled = false;
          else render();
        });
        byDoc.get(r.name).push(item(r.name, m.line, m.text, button));
      }
    }
    sections.push(byDoc.size ? el('ul', { class: 'mentions' }, ...[...byDoc].map(([doc, items]) => group(doc, items))) : el('p', { class: 'hint' }, `No other note names “${stem}” without a link.`));
    root.replaceChildren(...sections);
  };
  return { refresh: render };
}

/** Tags `[{tag, count}]` as a tree by their `/` parts: [{name, tag, count, total, children}]. */
export function tagTree(tags) {
  const root = { children: new Map() };
  for (const { tag, count } of tags) {
    let node = root;
    const parts = tag.split('/');
    parts.forEach((part, i) => {
      if (!node.children.has(part)) node.children.set(part, { name: part, tag: parts.slice(0, i + 1).join('/'), count: 0, total: 0, children: new Map() });
      node = node.children.get(part);
      node.total += count;
    });
    node.count += count;
  }
  const out = (node) => [...node.children.values()].sort((a, b) => a.name.localeCompare(b.name)).map((n) => ({ ...n, children: out(n) }));
  return out(root);
}

/** The tags panel in `root`: the folder's tags, nested, with counts; a click lists the notes using one. */
export function createTagsPanel(root, { tags, tagged, open }) {
  let chosen = null;
  let generation = 0;
  const tree = el('ul', { class: 'tag-tree', role: 'tree' });
  const list = el('div', { class: 'tag-notes', 'aria-live': 'polite' });
  const note = el('p', { class: 'hint' });
  root.replaceChildren(note, tree, list);

  const row = (n) => {
    const label = el('button', { type: 'button', class: 'tag', 'data-tag': n.tag, 'aria-pressed': String(n.tag === chosen) }, `#${n.name}`, el('span', { class: 'count' }, String(n.total)));
    label.addEventListener('click', () => choose(n.tag));
    return el('li', { role: 'treeitem' }, label, n.children.length ? el('ul', { role: 'group' }, ...n.children.map(row)) : null);
  };
  const choose = async (tag) => {
    chosen = tag;
    for (const b of tree.querySelectorAll('button.tag')) b.setAttribute('aria-pressed', String(b.dataset.tag === tag));
    const g = ++generation;
    list.replaceChildren(el('p', { class: 'hint' }, `Notes tagged #${tag}…`));
    let docs;
    try {
      docs = await tagged(tag);
    } catch (err) {
      if (g === generation) list.replaceChildren(el('p', { class: 'hint' }, err.message));
      return;
    }
    if (g !== generation) return;
    list.replaceChildren(
      el('h3', {}, `#${tag}`),
      el(
        'ul',
        { class: 'mentions' },
        ...docs.map((d) =>
          el(
            'li',
            { class: 'mention-note' },
            el('button', { type: 'button', class: 'note-name', onclick: () => open(d.name, d.lines[0]?.line) }, d.name),
            el('ul', {}, ...d.lines.filter((l) => l.text).map((l) => el('li', {}, el('button', { type: 'button', class: 'mention', onclick: () => open(d.name, l.line) }, el('span', { class: 'mention-line' }, l.text.trim()))))),
          ),
        ),
      ),
    );
  };
  return {
    async refresh() {
      const g = ++generation;
      let all;
      try {
        all = await tags();
      } catch (err) {
        if (g !== generation) return;
        note.textContent = err.message;
        note.hidden = false;
        return;
      }
      if (g !== generation) return;
      note.textContent = all.length ? '' : 'No note has a #tag yet.';
      note.hidden = note.textContent === '';
      tree.replaceChildren(...tagTree(all).map(row));
      if (chosen) choose(chosen);
    },
    choose,
  };
}
