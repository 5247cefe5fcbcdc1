// Quick open: a name typed in part finds the document among all those of the
// folder (fuzzy, best first); arrows choose, Enter opens, Escape closes. A
// name that is in no listing can still be typed out whole.
import { createMatcher } from '../folder/fuzzy.js';
import { modal } from './dialogs.js';

const SHOWN = 50;

/** `name` as a folder part and a last segment, with `indexes` (matched characters) marked. */
function nameLine(name, indexes) {
  const hit = new Set(indexes);
  const slash = name.lastIndexOf('/');
  const line = document.createElement('span');
  const part = (from, to, cls) => {
    const span = document.createElement('span');
    if (cls) span.className = cls;
    let run = '';
    let marked = false;
    const flush = () => {
      if (!run) return;
      span.append(marked ? Object.assign(document.createElement('mark'), { textContent: run }) : run);
      run = '';
    };
    for (let i = from; i < to; i++) {
      if (hit.has(i) !== marked) {
        flush();
        marked = hit.has(i);
      }
      run += name[i];
    }
    flush();
    return span;
  };
  line.append(part(slash + 1, name.length, 'base'));
  if (slash >= 0) line.append(' ', part(0, slash, 'folder'));
  return line;
}

/**
 * Quick open in the dialog `els.dialog` (`els.input`, `els.list`, `els.error`,
 * `els.note`). `names()` gives the folder's document names; the result of
 * open() is the chosen name or null. `typeAhead` holds what is typed once a
 * name is chosen, for the document it opens (see modal).
 */
export function createQuickOpen(els, { names, typeAhead = null }) {
  const { dialog, input, list, error, note } = els;
  list.setAttribute('role', 'listbox');
  input.setAttribute('role', 'combobox');
  input.setAttribute('aria-controls', list.id);
  input.setAttribute('aria-autocomplete', 'list');
  let source = null;
  let matcher = null;

  const matcherFor = (all) => {
    if (source !== all) {
      source = all;
      matcher = createMatcher(all);
    }
    return matcher;
  };

  /**
   * Asks which document to open. `recent` names come first while nothing is
   * typed; `check(name)` gives why a typed name cannot be opened, or null.
   */
  function open({ recent = [], check }) {
    const all = names();
    const match = matcherFor(all);
    let items = [];
    let selected = 0;

    const show = () => {
      const start = performance.now();
      const q = input.value;
      let total;
      if (q.trim() === '') {
        const known = new Set(all);
        const first = recent.filter((n) => known.has(n) || all.length === 0);
        const firstSet = new Set(first);
        const rest = all.filter((n) => !firstSet.has(n));
        items = [...first, ...rest].slice(0, SHOWN).map((name) => ({ name, indexes: [] }));
        total = first.length + rest.length;
      } else {
        const found = match(q, SHOWN);
        items = found.items;
        total = found.total;
      }
      selected = 0;
      // Read before the list changes, when the layout is still clean.
      if (list.scrollTop) list.scrollTop = 0;
      list.replaceChildren(
        ...items.map((item, i) => {
          const li = document.createElement('li');
          li.id = `qo-${i}`;
          li.setAttribute('role', 'option');
          li.dataset.index = String(i);
          li.append(nameLine(item.name, item.indexes));
          return li;
        }),
      );
      mark(false);
      note.textContent =
        total > items.length
          ? `${items.length} of ${total.toLocaleString()} shown: type more to narrow them down.`
          : q.trim() !== '' && total === 0
            ? 'No document of the folder matches. Enter opens the name as typed.'
            : '';
      performance.measure('scribbet:quick-open', { start });
    };

    /** Marks the selected item; `reveal` scrolls it into view (a list just filled is at its top). */
    const mark = (reveal = true) => {
      for (const li of list.children) li.setAttribute('aria-selected', String(Number(li.dataset.index) === selected));
      // The list of matches is the combobox's popup, shown while it has any.
      input.setAttribute('aria-expanded', String(items.length > 0));
      if (items.length) {
        input.setAttribute('aria-activedescendant', `qo-${selected}`);
        if (reveal) list.children[selected]?.scrollIntoView({ block: 'nearest' });
      } else input.removeAttribute('aria-activedescendant');
    };

    input.value = '';
    error.textContent = '';
    input.oninput = () => {
      error.textContent = '';
      show();
    };
    input.onkeydown = (e) => {
      const to = { ArrowDown: selected + 1, ArrowUp: selected - 1, PageDown: selected + 10, PageUp: selected - 10 }[e.key];
      if (to === undefined || items.length === 0) return;
      e.preventDefault();
      selected = Math.max(0, Math.min(items.length - 1, to));
      mark();
    };
    list.onclick = (e) => {
      const li = e.target.closest('li[data-index]');
      if (!li) return;
      selected = Number(li.dataset.index);
      dialog.querySelector('form').requestSubmit();
    };
    show();
    return modal(dialog, {
      focus: input,
      typeAhead,
      onSubmit: async () => {
        // The chosen name of the list; with none, the name as typed.
        const name = items[selected]?.name ?? input.value.trim();
        const problem = await check(name);
        if (problem) {
          error.textContent = problem;
          return undefined;
        }
        return name;
      },
    });
  }

  return {
    open,
    /**
     * Prepares the names for matching ahead of time (call when idle), and
     * matches once so that the first keystroke runs compiled code.
     */
    warm() {
      const match = matcherFor(names());
      match('e');
      match('');
    },
  };
}
