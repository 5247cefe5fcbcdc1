// Wikilinks in the editor: `[[Note]]` shows as a link (its brackets, and the
// target of `[[Note|label]]`, are hidden until the caret is in it, when it
// shows as typed), an unresolved one as such; a click follows it (Ctrl/Cmd:
// in a new tab). Typing `[[` offers the folder's notes, and after `#` the
// headings of the note named. The text stays exactly as typed: all of this
// is decorations over it, and a completion chosen is text put in.
import { $prose } from '@milkdown/kit/utils';
import { Plugin, PluginKey } from '@milkdown/kit/prose/state';
import { Decoration } from '@milkdown/kit/prose/view';
import { findWikilinks } from '../folder/wikilinks.js';
import { blockText, scanPlugin, rescan } from './inline-scan.js';

/** The wikilink decorations of one block's text (see inline-scan.js). */
function decorateLinks(text, start, resolve) {
  const out = [];
  for (const link of findWikilinks(text)) {
    const from = start + link.start;
    const to = start + link.end;
    const resolved = link.target === '' ? { name: null, self: true } : resolve(link.target);
    const spec = { wikilink: { target: link.target, heading: link.heading, label: link.label, name: resolved?.name ?? null, self: !!resolved?.self } };
    out.push(
      Decoration.inline(
        from,
        to,
        { class: resolved ? 'wikilink' : 'wikilink unresolved', title: resolved ? (resolved.name ?? `#${link.heading}`) : `${link.target}: no such note yet (click to create it)` },
        spec,
      ),
    );
    const open = link.embed ? 3 : 2;
    out.push(Decoration.inline(from, from + open, { class: 'wl-syntax' }));
    // With a label only the label shows.
    const shown = link.label ? to - 2 - link.label.length : from + open;
    if (link.label) out.push(Decoration.inline(from + open, shown, { class: 'wl-syntax' }));
    out.push(Decoration.inline(to - 2, to, { class: 'wl-syntax' }));
  }
  return out;
}

/** The wikilink decoration at `pos` in `state`, or null. */
function linkAt(key, state, pos) {
  const set = key.getState(state);
  return set?.find(pos, pos, (spec) => spec.wikilink)[0] ?? null;
}

/** Whether the caret is in (or at an edge of) decoration `d`: it then shows its source. */
const editing = (state, d) => state.selection.from <= d.to && state.selection.to >= d.from;

/**
 * The wikilinks of document `name()`. `resolve(target)` gives {name} of the
 * document or file a target leads to, null when none; `follow(link,
 * {newTab})` opens where `link` ({target, heading, name, self}) leads (or
 * creates it); `complete(query, from)` gives completion items ({label,
 * insert, name, alias}); `headings(name)` resolves to a note's headings
 * ([{level, text}]).
 */
export function wikilinkPlugins(name, { resolve, follow, complete, headings }) {
  let pressed = null; // the link a press began on, followed on its click
  const { key, plugin } = scanPlugin('wikilinks', (_node, start, text) => decorateLinks(text, start, resolve), {
    props: {
      decorations(state) {
        const set = key.getState(state);
        const { from, to } = state.selection;
        const active = set.find(from, to, (spec) => spec.wikilink).filter((d) => editing(state, d));
        return active.length ? set.add(state.doc, active.map((d) => Decoration.inline(d.from, d.to, { class: 'wl-active' }))) : set;
      },
      handleDOMEvents: {
        // A press on a link that is not being edited follows it (on the
        // click) rather than putting the caret in it.
        mousedown(view, event) {
          pressed = null;
          if (event.button !== 0 || event.shiftKey || event.altKey) return false;
          const at = view.posAtCoords({ left: event.clientX, top: event.clientY });
          const d = at && linkAt(key, view.state, at.pos);
          if (!d || editing(view.state, d) || !event.target.closest?.('.wikilink')) return false;
          pressed = d;
          event.preventDefault();
          return true;
        },
        click(view, event) {
          const d = pressed;
          pressed = null;
          if (!d) return false;
          event.preventDefault();
          follow(d.spec.wikilink, { newTab: event.ctrlKey || event.metaKey });
          return true;
        },
      },
    },
  });
  const completion = completionPlugin(name, { complete, headings, resolve });
  return {
    plugins: [$prose(() => plugin), $prose(() => completion)],
    /** The folder changed: links are resolved again. */
    refresh(view) {
      rescan(view, key);
    },
    key,
  };
}

const completionKey = new PluginKey('wikilink-completion');

/**
 * Where a wikilink is being typed before the caret: {from (the start of
 * what is typed after `[[`), query, target, heading (null: none yet)}, or
 * null.
 */
export function typingContext(state) {
  const { selection } = state;
  if (!selection.empty) return null;
  const $head = selection.$head;
  const parent = $head.parent;
  if (!parent.isTextblock || parent.type.spec.code) return null;
  const before = blockText(parent).slice(0, $head.parentOffset);
  const m = /\[\[([^[\]\n]*)$/.exec(before);
  if (!m || m[1].includes('|')) return null;
  const query = m[1];
  const hash = query.indexOf('#');
  return {
    from: selection.head - query.length,
    query,
    target: hash < 0 ? query : query.slice(0, hash),
    heading: hash < 0 ? null : query.slice(hash + 1),
  };
}

/** The headings of `doc`: [{level, text}]. */
export function docHeadings(doc) {
  const out = [];
  doc.descendants((node) => {
    if (node.type.name === 'heading') {
      out.push({ level: node.attrs.level, text: node.textContent });
      return false;
    }
    return !node.isTextblock;
  });
  return out;
}

function completionPlugin(name, { complete, headings, resolve }) {
  const cache = new Map(); // document name -> headings, or a promise of them
  return new Plugin({
    key: completionKey,
    view(view) {
      const el = document.createElement('ul');
      el.className = 'wl-completion';
      el.setAttribute('role', 'listbox');
      el.setAttribute('aria-label', 'Notes to link');
      el.hidden = true;
      el.addEventListener('mousedown', (e) => e.preventDefault());
      let items = [];
      let selected = 0;
      let ctx = null;
      let dismissed = null; // the `from` of a completion closed by Escape

      const close = () => {
        el.hidden = true;
        items = [];
        ctx = null;
        view.dom.removeAttribute('aria-activedescendant');
      };
      const pick = (i) => {
        const item = items[i];
        if (!item || !ctx) return;
        const { state } = view;
        const head = state.selection.head;
        const after = state.doc.textBetween(head, Math.min(head + 2, state.selection.$head.end()));
        const text = item.insert + (after === ']]' ? '' : ']]');
        const tr = state.tr.insertText(text, ctx.from, head);
        // The caret goes after the link, past a "]]" that was there.
        const end = ctx.from + text.length + (after === ']]' ? 2 : 0);
        tr.setSelection(state.selection.constructor.near(tr.doc.resolve(end)));
        close();
        view.dispatch(tr.scrollIntoView());
        view.focus();
      };
      el.addEventListener('click', (e) => {
        const li = e.target.closest('li[data-index]');
        if (li) pick(Number(li.dataset.index));
      });

      const headingItems = (c) => {
        const list = c.target === '' ? docHeadings(view.state.doc) : headingsOf(c.target);
        if (!Array.isArray(list)) return [];
        const q = (c.heading ?? '').trim().toLowerCase();
        return list
          .filter((h) => h.text.toLowerCase().includes(q))
          .slice(0, 20)
          .map((h) => ({ label: h.text, detail: `H${h.level}`, insert: `${c.target}#${h.text}` }));
      };
      // The headings of the note a target names, read once (the list is
      // drawn again when they arrive).
      const headingsOf = (target) => {
        const found = resolve(target);
        if (!found?.name) return [];
        const known = cache.get(found.name);
        if (known && !(known instanceof Promise)) return known;
        if (!known) {
          const p = Promise.resolve(headings(found.name))
            .catch(() => [])
            .then((list) => {
              cache.set(found.name, list);
              if (!view.isDestroyed) render(view);
            });
          cache.set(found.name, p);
        }
        return [];
      };

      const render = (v) => {
        const c = typingContext(v.state);
        if (!c || !v.hasFocus() || c.from === dismissed) {
          if (!c || c.from !== dismissed) dismissed = null;
          close();
          return;
        }
        const changed = !ctx || ctx.query !== c.query;
        ctx = c;
        items = c.heading === null ? complete(c.target, name()) : headingItems(c);
        if (changed) selected = 0;
        selected = Math.min(selected, Math.max(0, items.length - 1));
        if (items.length === 0) {
          el.hidden = true;
          el.replaceChildren();
          return;
        }
        el.replaceChildren(
          ...items.map((item, i) => {
            const li = document.createElement('li');
            li.id = `wl-option-${i}`;
            li.dataset.index = String(i);
            li.setAttribute('role', 'option');
            li.setAttribute('aria-selected', String(i === selected));
            const main = document.createElement('span');
            main.className = 'wl-label';
            main.textContent = item.label;
            li.append(main);
            const detail = item.detail ?? (item.alias ? `→ ${item.name}` : item.name !== item.label + '.md' ? item.name : '');
            if (detail) {
              const d = document.createElement('span');
              d.className = 'wl-detail';
              d.textContent = detail;
              li.append(d);
            }
            return li;
          }),
        );
        const parent = v.dom.parentElement;
        if (el.parentElement !== parent) parent.append(el);
        el.hidden = false;
        const at = v.coordsAtPos(c.from);
        const box = parent.getBoundingClientRect();
        el.style.left = `${Math.max(0, Math.min(at.left - box.left, box.width - 260))}px`;
        el.style.top = `${at.bottom - box.top + 4}px`;
        v.dom.setAttribute('aria-activedescendant', `wl-option-${selected}`);
        el.children[selected]?.scrollIntoView?.({ block: 'nearest' });
      };

      completionState.set(view, {
        open: () => !el.hidden && items.length > 0,
        move: (d) => {
          selected = (selected + d + items.length) % items.length;
          render(view);
        },
        pick: () => pick(selected),
        dismiss: () => {
          dismissed = ctx?.from ?? null;
          close();
        },
      });
      const blur = () => close();
      view.dom.addEventListener('blur', blur);
      return {
        update: render,
        destroy() {
          view.dom.removeEventListener('blur', blur);
          completionState.delete(view);
          el.remove();
        },
      };
    },
    props: {
      handleKeyDown(view, event) {
        const c = completionState.get(view);
        if (!c?.open() || event.ctrlKey || event.metaKey || event.altKey) return false;
        const action = { ArrowDown: () => c.move(1), ArrowUp: () => c.move(-1), Enter: c.pick, Tab: c.pick, Escape: c.dismiss }[event.key];
        if (!action || (event.key === 'Tab' && event.shiftKey)) return false;
        event.preventDefault();
        action();
        return true;
      },
    },
  });
}

const completionState = new WeakMap(); // view -> the open completion's controls
