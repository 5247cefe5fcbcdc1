// Search in all documents of the folder: results as the person types (a
// moment after the last key, an answer to an older query dropped), each
// matching line with its hits marked the way the server matched them
// (case-insensitive, see fold.js). Choosing a line opens the document there.
import { findFolded } from '../folder/fold.js';

export const DEBOUNCE_MS = 150;

// The server's bounds of one answer: documents, and matching lines of each.
const MAX_DOCUMENTS = 200;
const MAX_LINES = 5;

/** `text` with the hits of `query` in <mark>, as nodes. */
export function marked(text, query) {
  const out = [];
  let at = 0;
  for (const [s, e] of findFolded(text, query)) {
    if (s > at) out.push(text.slice(at, s));
    out.push(Object.assign(document.createElement('mark'), { textContent: text.slice(s, e) }));
    at = e;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

// A line's first hit is kept in view: text before it beyond this many
// characters is cut at a word start, with "…" for what was cut.
const LEAD_CHARS = 20;

/** The part of `text` a result line shows: from shortly before the first hit. */
export function excerpt(text, query) {
  const trimmed = text.replace(/^\s+/, '');
  const first = findFolded(trimmed, query)[0];
  if (!first || first[0] <= LEAD_CHARS) return trimmed;
  const from = first[0] - LEAD_CHARS;
  const space = trimmed.slice(from, first[0]).search(/\s\S/);
  return '…' + trimmed.slice(space < 0 ? from : from + space + 1);
}

// What a truncated answer left out: more documents, more lines of some,
// or documents too large to search.
function truncation(results) {
  if (results.length >= MAX_DOCUMENTS) return `The first ${results.length} documents holding it; more do: search for more words.`;
  if (results.some((doc) => (doc.matches?.length ?? 0) >= MAX_LINES)) {
    return `A document shows its first ${MAX_LINES} matching lines; open it to find the rest.`;
  }
  return 'Documents over 32 MiB are not searched.';
}

/**
 * The panel of `els.input`, `els.results` (a list) and `els.note`.
 * `search(query, {signal})` asks the server (see folder-api.js);
 * `onPick(name, line, query)` opens a result (line null: the document).
 */
export function createSearchPanel(els, { search, onPick, clock = globalThis }) {
  const { input, results, note } = els;
  let timer = null;
  let asked = 0; // the number of the latest query; an answer to an earlier one is dropped
  let controller = null;

  const say = (text) => {
    note.textContent = text;
    note.hidden = text === '';
  };

  const render = (answer, query) => {
    const items = [];
    for (const doc of answer.results) {
      const li = document.createElement('li');
      li.className = 'search-doc';
      const head = document.createElement('button');
      head.type = 'button';
      head.className = 'search-name';
      head.textContent = doc.name;
      head.addEventListener('click', () => onPick(doc.name, null, query));
      li.append(head);
      const lines = document.createElement('ul');
      for (const m of doc.matches ?? []) {
        const row = document.createElement('li');
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'search-line';
        const num = document.createElement('span');
        num.className = 'line-number';
        num.textContent = String(m.line);
        // All the line the server gave as its tooltip; the end is cut with "…" at the panel's edge.
        b.title = m.text;
        const text = document.createElement('span');
        text.className = 'search-text';
        text.append(...marked(excerpt(m.text, query), query));
        b.append(num, text);
        b.addEventListener('click', () => onPick(doc.name, m.line, query));
        row.append(b);
        lines.append(row);
      }
      li.append(lines);
      items.push(li);
    }
    results.replaceChildren(...items);
    if (answer.results.length === 0) say(`No document holds “${query}”.`);
    else if (answer.truncated) say(truncation(answer.results));
    else say('');
  };

  const run = async () => {
    timer = null;
    const query = input.value;
    const mine = ++asked;
    controller?.abort();
    if (query.trim() === '') {
      controller = null;
      results.replaceChildren();
      say('');
      return;
    }
    controller = new AbortController();
    say('Searching…');
    try {
      const answer = await search(query, { signal: controller.signal });
      if (mine === asked) render(answer, query);
    } catch (err) {
      if (mine === asked && err?.name !== 'AbortError') say(err.message);
    }
  };

  input.addEventListener('input', () => {
    clock.clearTimeout(timer);
    timer = clock.setTimeout(run, DEBOUNCE_MS);
  });
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      clock.clearTimeout(timer);
      run();
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      results.querySelector('button')?.focus();
    }
  });
  // Up and down move between the results.
  results.addEventListener('keydown', (e) => {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    const buttons = [...results.querySelectorAll('button')];
    const i = buttons.indexOf(document.activeElement);
    if (i < 0) return;
    e.preventDefault();
    if (e.key === 'ArrowUp' && i === 0) input.focus();
    else buttons[Math.min(buttons.length - 1, i + (e.key === 'ArrowDown' ? 1 : -1))].focus();
  });

  return {
    focus() {
      input.focus();
      input.select();
    },
    /** Runs the query again (the folder may have changed). */
    refresh() {
      if (input.value.trim() !== '') run();
    },
  };
}
