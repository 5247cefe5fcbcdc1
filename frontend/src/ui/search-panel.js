// Search in all documents of the folder: results as the person types (a
// moment after the last key, an answer to an older query dropped), each
// matching line with its hits marked where the server matched them (its
// `hits`: the editor does not match the text again, so what is marked is
// what the server found, with its own case folding). Choosing a line opens
// the document there.

export const DEBOUNCE_MS = 150;

// The server's bounds of one answer: documents, and matching lines of each.
const MAX_DOCUMENTS = 200;
const MAX_LINES = 5;

// A line's first hit is kept in view: text before it beyond this many
// characters is cut at a word start, with "…" for what was cut.
const LEAD_CHARS = 20;

/**
 * The server's `hits` of a line of `length` code units as sorted
 * [start, end) pairs that fit it and do not overlap; anything else it
 * holds is left out.
 */
function validHits(hits, length) {
  const out = [];
  let at = 0;
  for (const h of Array.isArray(hits) ? hits : []) {
    if (!Array.isArray(h) || !Number.isInteger(h[0]) || !Number.isInteger(h[1])) continue;
    const [s, e] = h;
    if (s < at || e <= s || e > length) continue;
    out.push([s, e]);
    at = e;
  }
  return out;
}

/**
 * The part of line `text` a result shows, from shortly before its first
 * hit, with the hits moved to match: {text, hits}.
 */
export function excerpt(text, hits) {
  const lead = text.length - text.replace(/^\s+/, '').length;
  let from = lead;
  let prefix = '';
  const valid = validHits(hits, text.length).filter(([, e]) => e > lead);
  const first = valid[0];
  if (first && first[0] - lead > LEAD_CHARS) {
    const start = first[0] - LEAD_CHARS;
    const space = text.slice(start, first[0]).search(/\s\S/);
    from = space < 0 ? start : start + space + 1;
    if (/[\uDC00-\uDFFF]/.test(text[from] ?? '')) from += 1; // not inside a character
    prefix = '…';
  }
  const shift = prefix.length - from;
  return {
    text: prefix + text.slice(from),
    hits: valid.filter(([, e]) => e > from).map(([s, e]) => [Math.max(s, from) + shift, e + shift]),
  };
}

/** `text` with its `hits` ([start, end) pairs) in <mark>, as nodes. */
export function marked(text, hits) {
  const out = [];
  let at = 0;
  for (const [s, e] of validHits(hits, text.length)) {
    if (s > at) out.push(text.slice(at, s));
    out.push(Object.assign(document.createElement('mark'), { textContent: text.slice(s, e) }));
    at = e;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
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
 * `onPick(name, line, query, hits)` opens a result (line null: the document;
 * `hits`: the server's on that line).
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
        const shown = excerpt(m.text, m.hits);
        text.append(...marked(shown.text, shown.hits));
        b.append(num, text);
        b.addEventListener('click', () => onPick(doc.name, m.line, query, validHits(m.hits, m.text.length)));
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
