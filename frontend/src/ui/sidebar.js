// The folder's tree beside the document. Only the rows in view are in the
// page (every row has the same height), so a folder of many thousands of
// files draws as fast as a small one. Folders open and close by click or
// arrow keys and are remembered; the open document is highlighted and
// scrolled into view; documents open in the editor, other files in a new
// tab from /files/.
import { fileUrl } from '../server/folder-api.js';
import { hashFor } from '../document/names.js';
import { ancestors, buildTree, parentFolder, visibleRows } from '../folder/tree.js';

export const ROW_HEIGHT = 28; // px; the rows are placed by it
const OVERSCAN = 8; // rows drawn above and below the visible ones
const OPEN_KEY = 'scribbet.folders.open';

function loadOpen(storage) {
  try {
    const list = JSON.parse(storage?.getItem(OPEN_KEY) || '[]');
    return new Set(Array.isArray(list) ? list.filter((p) => typeof p === 'string') : []);
  } catch {
    return new Set();
  }
}

const sizeText = (n) =>
  n < 1024 ? `${n} bytes` : n < 1024 * 1024 ? `${(n / 1024).toFixed(1)} KB` : `${(n / 1024 / 1024).toFixed(1)} MB`;

/** The tooltip of a file's row: its name, size and time of change. */
export function fileTitle(entry) {
  const when = new Date(entry.modified);
  const date = Number.isNaN(when.getTime()) ? '' : `, changed ${when.toLocaleString()}`;
  return `${entry.name}\n${sizeText(entry.size)}${date}${entry.document ? '' : '\nOpens in a new tab'}`;
}

const DRAGGED = 'application/x-scribbet-document';

/**
 * The tree in `els.tree` (a scrolling element) for `folder` (see folder.js),
 * with `els.note` for its state. `current()` names the open document;
 * `move(name, folder)`, when given, moves a document dragged onto a folder
 * ("" the top).
 */
export function createSidebar(els, { folder, current, move = null, storage = globalThis.localStorage }) {
  const { tree, note } = els;
  tree.setAttribute('role', 'tree');
  tree.tabIndex = 0;
  const space = document.createElement('div');
  space.className = 'tree-space';
  tree.replaceChildren(space);

  const open = loadOpen(storage);
  let root = buildTree([]);
  let rows = [];
  let active = -1; // index of the row the keys act on
  let drawn = new Map(); // row index -> element
  let wanted = null; // the open document, until the listing holds it

  const saveOpen = () => {
    try {
      storage?.setItem(OPEN_KEY, JSON.stringify([...open]));
    } catch {
      // a convenience only
    }
  };

  const relayout = () => {
    const keep = rows[active]?.path;
    rows = visibleRows(root, (p) => open.has(p));
    active = keep === undefined ? -1 : rows.findIndex((r) => r.path === keep);
    space.style.height = `${rows.length * ROW_HEIGHT}px`;
    for (const el of drawn.values()) el.remove();
    drawn = new Map();
    draw();
  };

  const rowElement = (row, i) => {
    const el = document.createElement(row.kind === 'folder' ? 'div' : 'a');
    el.className = `tree-row ${row.kind}`;
    el.id = `tree-row-${i}`;
    el.setAttribute('role', 'treeitem');
    el.setAttribute('aria-level', String(row.depth + 1));
    el.tabIndex = -1;
    el.style.top = `${i * ROW_HEIGHT}px`;
    el.style.height = `${ROW_HEIGHT}px`;
    el.style.paddingLeft = `${0.5 + row.depth * 0.9}rem`;
    el.dataset.index = String(i);
    const label = document.createElement('span');
    label.className = 'label';
    label.textContent = row.name;
    if (row.kind === 'folder') {
      el.setAttribute('aria-expanded', String(row.open));
      el.title = row.path;
    } else {
      const { entry } = row;
      if (!entry.document) el.classList.add('other');
      el.href = entry.document ? hashFor(entry.name) : fileUrl(entry.name);
      if (!entry.document) {
        el.target = '_blank';
        el.rel = 'noopener noreferrer';
      } else if (move) {
        el.draggable = true;
      }
      el.title = fileTitle(entry);
      if (entry.name === current()) el.setAttribute('aria-current', 'page');
    }
    if (i === active) el.classList.add('active');
    el.append(label);
    return el;
  };

  const draw = () => {
    const first = Math.max(0, Math.floor(tree.scrollTop / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(rows.length, Math.ceil((tree.scrollTop + tree.clientHeight) / ROW_HEIGHT) + OVERSCAN);
    for (const [i, el] of drawn) {
      if (i < first || i >= last) {
        el.remove();
        drawn.delete(i);
      }
    }
    for (let i = first; i < last; i++) {
      if (drawn.has(i)) continue;
      const el = rowElement(rows[i], i);
      drawn.set(i, el);
      space.append(el);
    }
    if (active >= 0 && drawn.has(active)) tree.setAttribute('aria-activedescendant', `tree-row-${active}`);
    else tree.removeAttribute('aria-activedescendant');
  };

  const setActive = (i, { reveal = true } = {}) => {
    if (rows.length === 0) return;
    const next = Math.max(0, Math.min(rows.length - 1, i));
    drawn.get(active)?.classList.remove('active');
    active = next;
    if (reveal) scrollToRow(next);
    draw();
    drawn.get(active)?.classList.add('active');
  };

  /** Scrolls so that row i is in view; `center` puts it mid-way when it was not. */
  const scrollToRow = (i, center = false) => {
    const top = i * ROW_HEIGHT;
    const view = tree.clientHeight;
    if (top >= tree.scrollTop && top + ROW_HEIGHT <= tree.scrollTop + view) return;
    tree.scrollTop = center ? top - view / 2 + ROW_HEIGHT / 2 : top < tree.scrollTop ? top : top + ROW_HEIGHT - view;
  };

  const toggle = (path, to = !open.has(path)) => {
    if (to) open.add(path);
    else open.delete(path);
    saveOpen();
    relayout();
  };

  const render = () => {
    const start = performance.now();
    root = buildTree(folder.files);
    relayout();
    performance.measure('scribbet:sidebar', { start });
    if (wanted) reveal(wanted);
    if (folder.error) note.textContent = folder.error;
    else if (!folder.loaded) note.textContent = 'Reading the folder…';
    else if (folder.files.length === 0) note.textContent = 'The folder has no files yet.';
    else if (folder.truncated) note.textContent = `Only the first ${folder.files.length.toLocaleString()} files are listed.`;
    else note.textContent = '';
    note.hidden = note.textContent === '';
  };

  /** Shows the open document: its folders opened, its row highlighted and in view. */
  const reveal = (name) => {
    let changed = false;
    for (const p of ancestors(name)) {
      if (!open.has(p)) {
        open.add(p);
        changed = true;
      }
    }
    if (changed) saveOpen();
    relayout();
    const i = rows.findIndex((r) => r.kind === 'file' && r.path === name);
    wanted = i < 0 ? name : null;
    if (i >= 0) {
      drawn.get(active)?.classList.remove('active');
      active = i;
      scrollToRow(i, true);
      draw();
      drawn.get(active)?.classList.add('active');
    }
  };

  tree.addEventListener('scroll', draw, { passive: true });
  // A document dragged onto a folder (or a file in it, or the space below
  // the rows: the top) moves there.
  if (move) {
    let target = null;
    const folderAt = (e) => {
      const el = e.target.closest?.('.tree-row');
      if (!el) return { el: null, path: '' };
      const row = rows[Number(el.dataset.index)];
      return row.kind === 'folder' ? { el, path: row.path } : { el: null, path: parentFolder(row.path) };
    };
    const mark = (el) => {
      if (target === el) return;
      target?.classList.remove('drop-target');
      target = el;
      target?.classList.add('drop-target');
    };
    tree.addEventListener('dragstart', (e) => {
      const el = e.target.closest?.('a.tree-row');
      const row = el && rows[Number(el.dataset.index)];
      if (!row || row.kind !== 'file') return;
      e.dataTransfer.setData(DRAGGED, row.path);
      e.dataTransfer.effectAllowed = 'move';
    });
    tree.addEventListener('dragover', (e) => {
      if (!e.dataTransfer.types.includes(DRAGGED)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'move';
      mark(folderAt(e).el);
    });
    tree.addEventListener('dragleave', (e) => !tree.contains(e.relatedTarget) && mark(null));
    tree.addEventListener('drop', (e) => {
      const name = e.dataTransfer.getData(DRAGGED);
      mark(null);
      if (!name) return;
      e.preventDefault();
      move(name, folderAt(e).path);
    });
  }
  tree.addEventListener('click', (e) => {
    const el = e.target.closest('.tree-row');
    if (!el) return;
    const i = Number(el.dataset.index);
    setActive(i, { reveal: false });
    if (rows[i].kind === 'folder') toggle(rows[i].path);
  });
  tree.addEventListener('keydown', (e) => {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const row = rows[active];
    const page = Math.max(1, Math.floor(tree.clientHeight / ROW_HEIGHT) - 1);
    const move = {
      ArrowDown: active + 1,
      ArrowUp: active - 1,
      Home: 0,
      End: rows.length - 1,
      PageDown: active + page,
      PageUp: active - page,
    }[e.key];
    if (move !== undefined) {
      e.preventDefault();
      setActive(active < 0 ? 0 : move);
      return;
    }
    if (!row) return;
    if (e.key === 'ArrowRight' && row.kind === 'folder') {
      e.preventDefault();
      if (!row.open) toggle(row.path, true);
      else setActive(active + 1);
    } else if (e.key === 'ArrowLeft') {
      e.preventDefault();
      if (row.kind === 'folder' && row.open) toggle(row.path, false);
      else {
        const up = parentFolder(row.path);
        const i = rows.findIndex((r) => r.kind === 'folder' && r.path === up);
        if (i >= 0) setActive(i);
      }
    } else if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      if (row.kind === 'folder') toggle(row.path);
      else drawn.get(active)?.click();
    }
  });
  // A window resized shows more or fewer rows. A tree that had no height (its
  // panel folded away, as on a phone) could not scroll: shown again, it
  // brings the highlighted row into view.
  let shownHeight = tree.clientHeight;
  if (typeof ResizeObserver !== 'undefined') {
    new ResizeObserver(() => {
      if (shownHeight === 0 && tree.clientHeight > 0 && active >= 0) scrollToRow(active, true);
      shownHeight = tree.clientHeight;
      draw();
    }).observe(tree);
  }
  folder.addEventListener('change', render);

  render();
  return {
    render,
    /** The document `name` is open now (null: none). */
    current(name) {
      wanted = null;
      if (name) reveal(name);
      else relayout();
    },
    /** The folder a new document goes into: the selected row's ("" at the top). */
    selectedFolder() {
      const row = rows[active];
      if (!row) return current() ? parentFolder(current()) : '';
      return row.kind === 'folder' ? row.path : parentFolder(row.path);
    },
    focus() {
      if (active < 0 && rows.length) setActive(0);
      tree.focus();
    },
  };
}
