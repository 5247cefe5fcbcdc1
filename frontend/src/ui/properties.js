// The front matter above the note as properties, one row per key: plain
// values and lists of them editable in place, other values shown as
// written. An edit changes only that value's bytes in the file (see
// folder/front-matter.js); front matter that is not a YAML mapping is
// shown as it is instead.
import { readFrontMatter, setFrontMatterList, setFrontMatterValue } from '../folder/front-matter.js';

const isList = (node) => Array.isArray(node?.items) && node.items.every((i) => i && typeof i.value !== 'object');
const isPlain = (node) => node && !Array.isArray(node.items) && typeof node.value !== 'object';
const isPlainOrEmpty = (node) => !node || node.value === null || isPlain(node);

/**
 * The properties in `el`, with `raw` (the front matter shown as it is) for
 * what they cannot show. `session()` is the open document's session;
 * `say(text)` tells what could not be done.
 */
export function createProperties(el, raw, { session, say }) {
  let shown = null; // the text shown
  let generation = 0;

  const commit = async (key, value, list) => {
    const s = session();
    if (!s) return;
    const text = s.currentText();
    const next = list
      ? await setFrontMatterList(text, key, value.split(',').map((v) => v.trim()).filter(Boolean))
      : await setFrontMatterValue(text, key, value);
    if (next === null) {
      say(`"${key}" could not be set to that: edit it in the source view.`);
      show(text);
      return;
    }
    if (next === text || s !== session()) return;
    s.replaceText(next, s.synced, { undoable: true });
    s.changed();
    show(next);
  };

  const row = (key, node, inner) => {
    const tr = document.createElement('div');
    tr.className = 'property';
    tr.setAttribute('role', 'row');
    const name = document.createElement('span');
    name.className = 'property-key';
    name.setAttribute('role', 'rowheader');
    name.textContent = key;
    tr.append(name);
    if (isPlainOrEmpty(node) || isList(node)) {
      const list = isList(node);
      const input = document.createElement('input');
      input.className = 'property-value';
      input.setAttribute('aria-label', key);
      input.value = list ? node.items.map((i) => String(i.value)).join(', ') : node?.value == null ? '' : String(node.value);
      const start = input.value;
      if (list) input.title = 'A list: values separated by commas';
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          input.blur();
        } else if (e.key === 'Escape') {
          input.value = start;
          input.blur();
        }
      });
      input.addEventListener('change', () => input.value !== start && commit(key, input.value, list));
      tr.append(input);
    } else {
      const code = document.createElement('code');
      code.className = 'property-value';
      code.textContent = inner.slice(node.range[0], node.range[1]).trim();
      code.title = 'Edit this value in the source view';
      tr.append(code);
    }
    return tr;
  };

  const adder = () => {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'property-add';
    b.textContent = '+ Add property';
    b.addEventListener('click', () => {
      const tr = document.createElement('div');
      tr.className = 'property';
      const key = Object.assign(document.createElement('input'), { className: 'property-key-input', placeholder: 'name' });
      key.setAttribute('aria-label', 'Property name');
      const value = Object.assign(document.createElement('input'), { className: 'property-value', placeholder: 'value' });
      value.setAttribute('aria-label', 'Property value');
      const done = (e) => {
        if (e.type === 'keydown' && e.key !== 'Enter') return;
        e.preventDefault?.();
        if (key.value.trim()) commit(key.value.trim(), value.value, false);
      };
      value.addEventListener('keydown', done);
      tr.append(key, value);
      b.before(tr);
      key.focus();
    });
    return b;
  };

  async function show(text) {
    const g = ++generation;
    shown = text;
    const { doc, range } = text ? await readFrontMatter(text).catch(() => ({ doc: null, range: null })) : { doc: null, range: null };
    if (g !== generation) return;
    const mapping = doc && doc.errors.length === 0 && (doc.contents === null || Array.isArray(doc.contents?.items)) && (doc.contents?.items ?? []).every((p) => p && 'key' in p);
    const prefix = text ? text.slice(0, range?.end ?? 0) : '';
    if (!mapping) {
      el.hidden = true;
      el.replaceChildren();
      raw.hidden = !range;
      if (range) raw.querySelector('pre').textContent = prefix.replace(/^\uFEFF/, '') + text.slice(range.end).split(/(?<=\n)/)[0];
      return;
    }
    raw.hidden = true;
    const inner = text.slice(range.start, range.end);
    el.replaceChildren(...(doc.contents?.items ?? []).map((p) => row(String(p.key?.value ?? p.key), p.value, inner)), adder());
    el.hidden = false;
  }

  return {
    /** Shows the front matter of the file text `text` ("" or none: nothing). */
    show,
    hide() {
      generation++;
      el.hidden = true;
    },
    get text() {
      return shown;
    },
  };
}
