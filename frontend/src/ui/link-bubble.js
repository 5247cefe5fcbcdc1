// Following the links of a document. A plain click places the caret (the
// link stays editable) and shows a small bubble under the link with where
// it leads; Ctrl/Cmd+click or Ctrl/Cmd+Enter follows it in a new tab, a
// click in the bubble in this one (a document opens in the editor).
import { $prose } from '@milkdown/kit/utils';
import { Plugin } from '@milkdown/kit/prose/state';
import { resolveLink } from '../folder/links.js';

/** The extent of the link mark around `$pos`: {from, to, mark}, or null. */
export function linkAt($pos) {
  const type = $pos.parent.type.schema.marks.link;
  if (!type) return null;
  const marks = [...$pos.marks(), ...($pos.nodeAfter?.marks ?? [])];
  const mark = marks.find((m) => m.type === type);
  if (!mark) return null;
  const parent = $pos.parent;
  const start = $pos.start();
  let from = -1;
  let to = -1;
  let offset = 0;
  for (let i = 0; i < parent.childCount; i++) {
    const child = parent.child(i);
    const end = offset + child.nodeSize;
    if (mark.isInSet(child.marks)) {
      if (from < 0) from = offset;
      to = end;
    } else if (from >= 0) {
      if (to >= $pos.parentOffset) break;
      from = -1;
    }
    offset = end;
  }
  if (from < 0 || to < $pos.parentOffset) return null;
  return { from: start + from, to: start + to, mark };
}

// Addresses that would run script on a page they are opened from.
const SCRIPTED = new Set(['javascript:', 'vbscript:', 'data:', 'blob:']);

/** Whether an outside address may be opened from the editor. */
export function safeExternal(url) {
  try {
    return !SCRIPTED.has(new URL(url).protocol);
  } catch {
    return false;
  }
}

/**
 * The plugin for the links of document `name()`. `isDocument(name)` tells
 * documents apart (the folder's listing); `follow(target, {newTab})` goes
 * where a resolved link (see links.js) leads; `edit()` opens the link dialog.
 */
export function linkPlugins(name, { isDocument, follow, edit }) {
  const targetAt = (state, pos) => {
    const link = linkAt(state.doc.resolve(pos));
    return link ? { link, target: resolveLink(link.mark.attrs.href, name(), isDocument) } : null;
  };
  const plugin = $prose(
    () =>
      new Plugin({
        props: {
          handleClick(view, pos, event) {
            if (!(event.ctrlKey || event.metaKey) || event.button !== 0) return false;
            const found = targetAt(view.state, pos);
            if (!found) return false;
            event.preventDefault();
            follow(found.target, { newTab: true });
            return true;
          },
          handleKeyDown(view, event) {
            if (event.key !== 'Enter' || !(event.ctrlKey || event.metaKey) || event.altKey) return false;
            const found = targetAt(view.state, view.state.selection.head);
            if (!found) return false;
            event.preventDefault();
            follow(found.target, { newTab: true });
            return true;
          },
        },
        view: (view) => bubble(view, targetAt, follow, edit),
      }),
  );
  return [plugin];
}

function describe(target) {
  switch (target.kind) {
    case 'document':
      return target.name + (target.fragment ? `#${target.fragment}` : '');
    case 'file':
      return target.name;
    case 'anchor':
      return `#${target.fragment}`;
    case 'outside':
      return 'outside the notes folder';
    default:
      return target.url;
  }
}

function bubble(view, targetAt, follow, edit) {
  const el = document.createElement('div');
  el.className = 'link-bubble';
  el.hidden = true;
  const a = document.createElement('a');
  const editButton = document.createElement('button');
  editButton.type = 'button';
  editButton.textContent = 'Edit';
  editButton.title = 'Edit the link (Ctrl+K)';
  el.append(a, editButton);
  // The bubble must not take the focus (and the selection) from the editor.
  el.addEventListener('mousedown', (e) => e.preventDefault());
  editButton.addEventListener('click', () => edit());
  let current = null;
  a.addEventListener('click', (e) => {
    if (!current) return;
    // The browser's own new-tab clicks open the address as it stands.
    if (e.ctrlKey || e.metaKey || e.shiftKey || e.button !== 0) {
      if (!a.getAttribute('href')) e.preventDefault();
      return;
    }
    e.preventDefault();
    follow(current, { newTab: false });
  });

  // Shown once the person has clicked or typed in the document: a note that
  // opens with the caret in its first link shows no bubble over its top.
  let touched = false;
  const update = (v) => {
    const { selection } = v.state;
    const found = touched && selection.empty && v.hasFocus() ? targetAt(v.state, selection.head) : null;
    if (!found) {
      el.hidden = true;
      current = null;
      return;
    }
    current = found.target;
    a.textContent = describe(current);
    const opens = current.kind === 'file' || current.kind === 'external';
    const href = current.kind === 'external' ? (safeExternal(current.url) ? current.url : '') : (current.url ?? '');
    if (href) a.setAttribute('href', href);
    else a.removeAttribute('href');
    a.target = opens ? '_blank' : '';
    a.rel = opens ? 'noopener noreferrer' : '';
    a.title = current.kind === 'document' ? 'Open it here (Ctrl+click: in a new tab)' : 'Open it in a new tab';
    const parent = v.dom.parentElement;
    if (el.parentElement !== parent) parent.append(el);
    el.hidden = false;
    const at = v.coordsAtPos(found.link.from);
    const box = parent.getBoundingClientRect();
    el.style.left = `${Math.max(0, at.left - box.left)}px`;
    el.style.top = `${at.bottom - box.top + 4}px`;
  };
  // Focus moving out of the editor hides it, unless it moves into the bubble.
  const blur = (e) => {
    if (!el.contains(e.relatedTarget)) {
      el.hidden = true;
      current = null;
    }
  };
  const touch = () => (touched = true);
  // A click where the caret already is changes no selection: shown here.
  const clicked = () => update(view);
  view.dom.addEventListener('blur', blur);
  view.dom.addEventListener('pointerdown', touch);
  view.dom.addEventListener('keydown', touch);
  view.dom.addEventListener('pointerup', clicked);
  return {
    update,
    destroy() {
      view.dom.removeEventListener('blur', blur);
      view.dom.removeEventListener('pointerdown', touch);
      view.dom.removeEventListener('keydown', touch);
      view.dom.removeEventListener('pointerup', clicked);
      el.remove();
    },
  };
}

/**
 * What following a resolved link does: a document opens in the editor
 * (`navigate(name, {fragment})`) or, with `newTab`, in a new tab; a heading
 * of this document is shown (`reveal(fragment)`); other files of the folder
 * and outside addresses open in a new tab (`openTab(url)`), never an address
 * that would run script; `say(text)` explains what is not followed.
 */
export function createFollower({ navigate, reveal, openTab, say }) {
  return (target, { newTab = false } = {}) => {
    switch (target.kind) {
      case 'anchor':
        return target.fragment ? reveal(target.fragment) : undefined;
      case 'document':
        return newTab ? openTab(target.url) : navigate(target.name, { fragment: target.fragment });
      case 'file':
        return openTab(target.url);
      case 'external':
        if (safeExternal(target.url)) return openTab(target.url);
        return say(`The link "${target.url}" is not opened: that kind of address could run code in the editor.`);
      default:
        return say('The link leads outside the notes folder, so it is not opened.');
    }
  };
}
