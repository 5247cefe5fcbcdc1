// The editor application: documents in the URL hash, the dialogs, the save
// state on screen, and coordination with other tabs.
import './style.css';
import { createMarkdownEditor, toggleTaskAt } from './markdown-editor.js';
import { ApiError, createDocument, decodeDocument, deleteDocument, readDocument, writeDocument } from './api.js';
import { apiUrl, hashFor, nameFromHash, nameProblem } from './names.js';
import { journalDelete, journalGet, journalPut } from './journal.js';
import { forgetName, recentNames, rememberName } from './recent.js';
import { DocumentSession } from './session.js';
import { splitEnvelope } from './preserve.js';
import { renderComparison } from './compare.js';

const $ = (id) => document.getElementById(id);
const els = {
  docName: $('doc-name'),
  status: $('status'),
  retry: $('retry'),
  toolbar: $('toolbar'),
  banners: $('banners'),
  welcome: $('welcome'),
  welcomeText: $('welcome-text'),
  frontMatter: $('front-matter'),
  editor: $('editor'),
  source: $('source'),
  toast: $('toast'),
  buttons: {
    new: $('btn-new'),
    open: $('btn-open'),
    save: $('btn-save'),
    rename: $('btn-rename'),
    delete: $('btn-delete'),
    source: $('btn-source'),
  },
};

const api = { readDocument, writeDocument };
const journal = { journalPut, journalDelete };
const tabId = Math.random().toString(36).slice(2);
const channel = typeof BroadcastChannel !== 'undefined' ? new BroadcastChannel('scribbet') : null;

/** The open document: {name, session, editor}, or null. */
let current = null;
let opening = 0; // generation counter: a later open wins over a slower earlier one
let ignoreHash = null;

// ---------------------------------------------------------------- toolbar

const TOOLS = [
  ['bold', 'B', 'Bold (Ctrl+B)'],
  ['italic', 'I', 'Italic (Ctrl+I)'],
  ['strike', 'S', 'Strikethrough'],
  ['code', '</>', 'Inline code (Ctrl+E)'],
  ['link', 'Link', 'Link (Ctrl+K)'],
  null,
  ['h1', 'H1', 'Heading 1 (Ctrl+Alt+1)'],
  ['h2', 'H2', 'Heading 2 (Ctrl+Alt+2)'],
  ['h3', 'H3', 'Heading 3 (Ctrl+Alt+3)'],
  ['paragraph', '¶', 'Plain text (Ctrl+Alt+0)'],
  null,
  ['bulletList', '•', 'Bullet list (Ctrl+Alt+8)'],
  ['orderedList', '1.', 'Numbered list (Ctrl+Alt+7)'],
  ['task', '☑', 'Task list'],
  ['quote', '❝', 'Quote (Ctrl+Shift+B)'],
  ['codeBlock', '{ }', 'Code block (Ctrl+Alt+C)'],
  ['table', '▦', 'Table'],
  ['rowAfter', '+row', 'Add a table row below'],
  ['colAfter', '+col', 'Add a table column to the right'],
  ['rule', '—', 'Horizontal rule'],
  null,
  ['undo', '↶', 'Undo (Ctrl+Z)'],
  ['redo', '↷', 'Redo (Ctrl+Shift+Z)'],
];

function buildToolbar() {
  for (const tool of TOOLS) {
    if (!tool) {
      els.toolbar.append(Object.assign(document.createElement('span'), { className: 'sep' }));
      continue;
    }
    const [name, label, title] = tool;
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = label;
    b.title = title;
    b.setAttribute('aria-label', title);
    b.dataset.tool = name;
    // Keep the editor's selection: act on mousedown without taking focus.
    b.addEventListener('mousedown', (e) => e.preventDefault());
    b.addEventListener('click', () => runTool(name));
    b.tabIndex = els.toolbar.querySelector('button') ? -1 : 0;
    els.toolbar.append(b);
  }
  // One tab stop for the whole toolbar; arrow keys move along it.
  els.toolbar.addEventListener('keydown', (e) => {
    const buttons = [...els.toolbar.querySelectorAll('button:not(:disabled)')];
    const i = buttons.indexOf(document.activeElement);
    if (i < 0) return;
    const to = { ArrowRight: i + 1, ArrowLeft: i - 1, Home: 0, End: buttons.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    const next = buttons[(to + buttons.length) % buttons.length];
    for (const b of buttons) b.tabIndex = b === next ? 0 : -1;
    next.focus();
  });
}

function runTool(name) {
  if (!current || current.session.source !== null) return;
  if (name === 'link') return editLink();
  current.editor.run(name);
}

async function editLink() {
  const ed = current.editor;
  const href = await askName({
    title: 'Link',
    label: 'Address',
    value: ed.currentLink() || 'https://',
    hint: 'Leave it empty to remove the link.',
    ok: 'Apply',
    check: () => null,
    trim: false,
  });
  if (href === null) return ed.view.focus();
  ed.link(href.trim() === 'https://' ? '' : href.trim());
}

// ---------------------------------------------------------------- status

const STATE_TEXT = {
  saved: 'Saved',
  unsaved: 'Unsaved changes',
  saving: 'Saving…',
  offline: 'Offline: changes kept in this browser, retrying',
  failed: 'Not saved',
  conflict: 'Changed elsewhere: not saved',
};

function showState() {
  const s = current?.session;
  els.status.dataset.state = s ? s.state : '';
  els.status.textContent = s ? STATE_TEXT[s.state] + (s.state === 'failed' ? `: ${s.error}` : '') : '';
  els.status.title = s?.error || '';
  els.retry.hidden = !s || (s.state !== 'failed' && s.state !== 'offline');
}

function toast(text, action) {
  els.toast.replaceChildren(document.createTextNode(text));
  if (action) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = action.label;
    b.addEventListener('click', () => {
      els.toast.hidden = true;
      action.run();
    });
    els.toast.append(' ', b);
  }
  els.toast.hidden = false;
  clearTimeout(toast.timer);
  toast.timer = setTimeout(() => (els.toast.hidden = true), action ? 12000 : 4000);
}

/** A banner above the document; `key` replaces an earlier one of the same key. */
function banner(key, text, actions = [], kind = 'info') {
  clearBanner(key);
  const div = document.createElement('div');
  div.className = `banner ${kind}`;
  div.dataset.key = key;
  div.setAttribute('role', kind === 'warn' ? 'alert' : 'status');
  const p = document.createElement('p');
  p.textContent = text;
  div.append(p);
  for (const a of actions) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = a.label;
    if (a.primary) b.className = 'primary';
    b.addEventListener('click', () => {
      if (!a.keep) div.remove();
      a.run();
    });
    div.append(b);
  }
  els.banners.append(div);
  return div;
}

function clearBanner(key) {
  for (const b of els.banners.querySelectorAll(key ? `[data-key="${key}"]` : '.banner')) b.remove();
}

// ---------------------------------------------------------------- dialogs

function modal(dialog, { onSubmit, focus }) {
  return new Promise((resolve) => {
    const form = dialog.querySelector('form');
    const done = (value) => {
      form.removeEventListener('submit', submit);
      dialog.removeEventListener('close', closed);
      for (const b of dialog.querySelectorAll('[data-close]')) b.removeEventListener('click', cancel);
      if (dialog.open) dialog.close();
      resolve(value);
    };
    const submit = async (e) => {
      e.preventDefault();
      const v = await onSubmit();
      if (v !== undefined) done(v);
    };
    const cancel = () => done(null);
    const closed = () => done(null);
    form.addEventListener('submit', submit);
    dialog.addEventListener('close', closed);
    for (const b of dialog.querySelectorAll('[data-close]')) b.addEventListener('click', cancel);
    dialog.showModal();
    focus?.focus();
  });
}

/**
 * Asks for a name (or any text); `check(value)` gives an error text, a
 * promise of one, or null when the value may be taken. Null when cancelled.
 */
function askName({ title, label = 'Name', value = '', hint = '', ok = 'OK', check = nameProblem, trim = true }) {
  const dialog = $('dlg-name');
  const input = $('name-input');
  const error = $('name-error');
  $('dlg-name-title').textContent = title;
  $('name-label').textContent = label;
  $('name-hint').textContent = hint;
  $('name-ok').textContent = ok;
  input.value = value;
  error.textContent = '';
  input.oninput = () => (error.textContent = '');
  const pending = modal(dialog, {
    focus: input,
    onSubmit: async () => {
      const v = trim ? input.value.trim() : input.value;
      error.textContent = '';
      $('name-ok').disabled = true;
      try {
        const problem = await check(v);
        if (problem) {
          error.textContent = problem;
          input.focus();
          return undefined;
        }
        return v;
      } finally {
        $('name-ok').disabled = false;
      }
    },
  });
  // Put the cursor before ".md" so typing replaces the name, not the ending.
  const dot = value.lastIndexOf('.md');
  if (dot > 0) input.setSelectionRange(value.lastIndexOf('/') + 1, dot);
  return pending;
}

function confirmDialog(title, text, ok = 'OK') {
  $('dlg-confirm-title').textContent = title;
  $('confirm-text').textContent = text;
  $('confirm-ok').textContent = ok;
  return modal($('dlg-confirm'), { focus: $('confirm-ok'), onSubmit: () => true }).then((v) => v === true);
}

function fillRecent(list, onPick) {
  const names = recentNames();
  list.replaceChildren(
    ...names.map((name) => {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = name;
      b.addEventListener('click', () => onPick(name));
      li.append(b);
      return li;
    }),
  );
  return names.length;
}

async function openDialog() {
  const dialog = $('dlg-open');
  const input = $('open-name');
  const error = $('open-error');
  input.value = '';
  error.textContent = '';
  input.oninput = () => (error.textContent = '');
  const count = fillRecent($('open-recent'), (name) => {
    input.value = name;
    dialog.querySelector('form').requestSubmit();
  });
  $('open-recent-title').hidden = count === 0;
  const name = await modal(dialog, {
    focus: input,
    onSubmit: async () => {
      const v = input.value.trim();
      const problem = nameProblem(v);
      if (problem) {
        error.textContent = problem;
        return undefined;
      }
      try {
        if ((await readDocument(v)) === null) {
          error.textContent = `There is no document named "${v}". Use New to create it.`;
          return undefined;
        }
      } catch (err) {
        error.textContent = err.message;
        return undefined;
      }
      return v;
    },
  });
  if (name) navigate(name);
  else current?.editor.view.focus();
}

/** Gives an error text when name is taken or cannot be checked. */
async function mustBeFree(name) {
  const problem = nameProblem(name);
  if (problem) return problem;
  try {
    if ((await readDocument(name)) !== null) return `"${name}" already exists. Choose another name.`;
  } catch (err) {
    return err.message;
  }
  return null;
}

async function newDocument() {
  const folder = current ? current.name.slice(0, current.name.lastIndexOf('/') + 1) : '';
  const name = await askName({
    title: 'New document',
    value: `${folder}untitled.md`,
    hint: 'Folders must already exist in the data directory.',
    ok: 'Create',
    check: async (v) => {
      const problem = await mustBeFree(v);
      if (problem) return problem;
      try {
        await createDocument(v, '');
      } catch (err) {
        return err.message;
      }
      return null;
    },
  });
  if (name) navigate(name);
}

async function renameDocument() {
  if (!current) return;
  const from = current.name;
  const to = await askName({
    title: `Rename ${from}`,
    label: 'New name',
    value: from,
    ok: 'Rename',
    check: async (v) => (v === from ? 'That is the current name.' : mustBeFree(v)),
  });
  if (!to) return current?.editor.view.focus();
  const session = current.session;
  await session.save();
  if (session.state === 'conflict' || session.state === 'failed' || session.state === 'offline') {
    toast(`Not renamed: save "${from}" first (${STATE_TEXT[session.state].toLowerCase()}).`);
    return;
  }
  const text = session.currentText();
  try {
    if ((await readDocument(to)) !== null) throw new ApiError(`"${to}" already exists. Choose another name.`);
    await createDocument(to, text);
  } catch (err) {
    toast(`Not renamed: ${err.message}`);
    return;
  }
  try {
    await deleteDocument(from);
  } catch (err) {
    toast(`"${to}" was created, but "${from}" could not be removed: ${err.message}`);
  }
  journalDelete(from);
  forgetName(from);
  rememberName(to);
  post({ type: 'renamed', name: from, to });
  session.close();
  current.name = to;
  await navigate(to, { reuse: { text } });
  toast(`Renamed to ${to}`);
}

async function deleteCurrent() {
  if (!current) return;
  const { name, session } = current;
  const ok = await confirmDialog(
    `Delete ${name}?`,
    `The file "${name}" will be removed from the data directory. You can undo this right after.`,
    'Delete',
  );
  if (!ok) return current?.editor.view.focus();
  const copy = session.currentText();
  try {
    await deleteDocument(name);
  } catch (err) {
    toast(`Not deleted: ${err.message}`);
    return;
  }
  session.close();
  await journalDelete(name);
  forgetName(name);
  post({ type: 'deleted', name });
  closeDocument();
  location.hash = '';
  toast(`Deleted ${name}.`, { label: 'Undo', run: () => undoDelete(name, copy) });
}

async function undoDelete(name, text) {
  try {
    if ((await readDocument(name)) !== null) {
      toast(`"${name}" exists again, so it was not replaced.`);
      return;
    }
    await createDocument(name, text);
  } catch (err) {
    toast(`Could not bring back "${name}": ${err.message}`);
    return;
  }
  navigate(name);
}

// ---------------------------------------------------------------- documents

function closeDocument() {
  if (!current) return;
  current.session.close();
  current.editor.destroy();
  current = null;
  clearBanner();
  els.editor.replaceChildren();
  setView('welcome');
  document.title = 'scribbet';
}

function setView(view, message) {
  els.welcome.hidden = view !== 'welcome';
  els.editor.hidden = view !== 'editor';
  els.source.hidden = view !== 'source';
  els.toolbar.hidden = view !== 'editor';
  if (view === 'source') els.frontMatter.hidden = true;
  if (view === 'welcome') {
    els.frontMatter.hidden = true;
    els.docName.textContent = 'scribbet';
    els.welcomeText.textContent = message || 'Your Markdown notes, kept as plain files.';
    const count = fillRecent($('welcome-recent'), (n) => navigate(n));
    $('welcome-recent-title').hidden = count === 0;
  }
  const open = view === 'editor' || view === 'source';
  for (const k of ['save', 'rename', 'delete', 'source']) els.buttons[k].disabled = !open;
  els.buttons.source.setAttribute('aria-pressed', String(view === 'source'));
  for (const b of els.toolbar.querySelectorAll('button')) b.disabled = view !== 'editor';
  showState();
}

/** Text of the first document, from the request index.html already made. */
async function prefetched(name) {
  const first = window.__scribbetFirst;
  window.__scribbetFirst = null;
  if (!first || first.hash !== location.hash || 'api/' + first.hash.slice(2) !== apiUrl(name).slice(1)) return undefined;
  const res = await first.response;
  if (!res || res.status !== 200) return undefined; // let the normal path explain it
  return decodeDocument(res, name);
}

async function navigate(name, opts = {}) {
  if (location.hash !== hashFor(name)) {
    ignoreHash = hashFor(name);
    location.hash = hashFor(name);
  }
  await openDocument(name, opts);
}

async function openDocument(name, { reuse = null } = {}) {
  const generation = ++opening;
  if (current && current.name !== name) {
    const left = current;
    await left.session.save();
    if (left.session.hasUnsaved()) {
      toast(`Changes to "${left.name}" are not saved yet; they are kept in this browser and offered when you open it again.`);
    }
    if (generation !== opening) return;
  }
  const problem = nameProblem(name);
  if (problem) {
    closeDocument();
    setView('welcome', `Cannot open "${name}": ${problem}`);
    return;
  }
  let text = reuse ? reuse.text : undefined;
  try {
    if (text === undefined) text = await prefetched(name);
    if (text === undefined) text = await readDocument(name);
  } catch (err) {
    if (generation !== opening) return;
    closeDocument();
    setView('welcome', err.message);
    return;
  }
  if (generation !== opening) return;
  if (text === null) {
    closeDocument();
    setView('welcome', `There is no document named "${name}".`);
    banner('missing', `"${name}" does not exist (yet).`, [
      { label: `Create ${name}`, primary: true, run: () => createMissing(name) },
    ]);
    return;
  }
  if (current) closeDocument();
  await showDocument(name, text);
  if (generation !== opening) return;
  rememberName(name);
  post({ type: 'open', name });
  offerRecovery(name, text);
}

async function createMissing(name) {
  try {
    if ((await readDocument(name)) === null) await createDocument(name, '');
  } catch (err) {
    banner('missing', err.message, [], 'warn');
    return;
  }
  navigate(name);
}

// A large document is shown in two steps: its first screens at once, then
// the whole of it, with typing allowed only once all of it is in.
const PREVIEW_CHARS = 4000;

/** The start of body up to a blank line after about `size` characters, or null. */
export function previewPart(body, size = PREVIEW_CHARS) {
  if (body.length < size * 2) return null;
  let fence = null;
  let pos = 0;
  while (pos < body.length) {
    const end = body.indexOf('\n', pos);
    const line = body.slice(pos, end < 0 ? body.length : end);
    const m = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (m && (!fence || (m[1][0] === fence[0] && m[1].length >= fence.length))) fence = fence ? null : m[1];
    else if (!fence && line.trim() === '' && pos >= size) return body.slice(0, pos);
    if (end < 0) break;
    pos = end + 1;
  }
  return null;
}

const nextPaint = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));

async function showDocument(name, text) {
  const env = splitEnvelope(text);
  els.editor.replaceChildren();
  // Shown once Milkdown has finished setting up: keys typed before that
  // could land in a half-configured editor.
  setView('loading');
  const head = previewPart(env.body);
  const holder = { session: null, ready: head === null };
  let editor;
  try {
    editor = await createMarkdownEditor(els.editor, head ?? env.body, {
      onChange: () => holder.session?.changed(),
      editable: () => holder.ready,
    });
  } catch (err) {
    console.error(err);
    return showSourceOnly(name, text);
  }
  editor.setBody = (md) => editor.setMarkdown(md);
  setView('editor');
  els.docName.textContent = name;
  document.title = `${name} · scribbet`;
  showFrontMatter(env.prefix.replace(/^\uFEFF/, ''));
  if (head !== null) {
    els.status.dataset.state = '';
    els.status.textContent = 'Loading…';
    await nextPaint();
    try {
      editor.setMarkdown(env.body);
    } catch (err) {
      console.error(err);
      editor.destroy();
      return showSourceOnly(name, text);
    }
    holder.ready = true;
    editor.view.setProps({}); // editable() changed
  }
  const session = new DocumentSession({ name, text, editor, api, journal });
  holder.session = session;
  current = { name, session, editor };
  session.addEventListener('state', () => session === current?.session && showState());
  session.addEventListener('conflict', () => session === current?.session && showConflict());
  session.addEventListener('saved', (e) => post({ type: 'saved', name: session.name, text: e.detail.text }));
  showState();
  editor.view.focus();
  // Make the first save quick: prepare its comparison base while idle.
  (window.requestIdleCallback || setTimeout)(() => session === current?.session && session.warm());
}

// When the editor cannot read a document, it is still shown and edited as
// plain text, so that nothing in it is lost or rewritten.
function showSourceOnly(name, text) {
  els.editor.replaceChildren();
  const stub = {
    blocks: () => ({ text: '', blocks: [], run: () => '' }),
    sourceTree: () => ({ children: [] }),
    setBody: () => {},
    run: () => {},
    destroy: () => {},
    view: { focus: () => els.source.focus() },
  };
  const session = new DocumentSession({ name, text, editor: stub, api, journal });
  session.enterSource();
  session.leaveSource = () => {};
  current = { name, session, editor: stub, sourceOnly: true };
  session.addEventListener('state', () => session === current?.session && showState());
  session.addEventListener('conflict', () => session === current?.session && showConflict());
  session.addEventListener('saved', (e) => post({ type: 'saved', name: session.name, text: e.detail.text }));
  els.source.value = text;
  els.docName.textContent = name;
  document.title = `${name} · scribbet`;
  setView('source');
  els.buttons.source.disabled = true;
  banner('source-only', `The editor could not display "${name}", so it is open as Markdown text. Your edits are saved as you type them.`, [], 'warn');
  showState();
  els.source.focus();
}

function showFrontMatter(text) {
  els.frontMatter.hidden = text === '';
  els.frontMatter.querySelector('pre').textContent = text;
}

async function offerRecovery(name, text) {
  const entry = await journalGet(name);
  if (!entry || current?.name !== name) return;
  if (entry.text === text) return journalDelete(name);
  const when = new Date(entry.time).toLocaleString();
  const changedSince = entry.base !== text;
  banner(
    'recovery',
    `Changes to "${name}" from ${when} never reached the server.` +
      (changedSince ? ' The file has also changed since then.' : ''),
    [
      {
        label: 'Restore them',
        primary: true,
        run: () => {
          const s = current.session;
          // With the file changed since, saving goes through the conflict choice.
          s.replaceText(entry.text, changedSince ? entry.base : s.synced);
          s.changed();
          s.save();
        },
      },
      { label: 'Discard', run: () => journalDelete(name) },
    ],
    'warn',
  );
}

function showConflict() {
  const s = current.session;
  const { theirs } = s.conflict;
  const name = current.name;
  clearBanner('conflict');
  if (theirs === null) {
    banner('conflict', `"${name}" was deleted outside this editor. Your text is still here, not saved.`, [
      { label: 'Keep mine (create it again)', primary: true, run: () => s.keepMine() },
      { label: 'Close it', run: () => { s.takeTheirs(''); closeDocument(); location.hash = ''; } },
    ], 'warn');
    return;
  }
  banner('conflict', `"${name}" was changed outside this editor since you opened it. Your changes are not saved yet.`, [
    { label: 'Keep mine', primary: true, run: () => resolveMine() },
    { label: 'Take theirs', run: () => resolveTheirs() },
    { label: 'Compare side by side', keep: true, run: () => compare() },
  ], 'warn');
}

function resolveMine() {
  clearBanner('conflict');
  current?.session.keepMine();
}

function resolveTheirs() {
  clearBanner('conflict');
  const s = current.session;
  const wasSource = s.source !== null;
  s.takeTheirs();
  if (wasSource) els.source.value = s.source;
}

function compare() {
  const s = current.session;
  if (!s.conflict) return;
  const dialog = $('dlg-compare');
  renderComparison($('compare-mine'), $('compare-theirs'), s.conflict.mine, s.conflict.theirs ?? '');
  const mine = $('compare-mine-btn');
  const theirs = $('compare-theirs-btn');
  const pick = (fn) => () => {
    mine.onclick = theirs.onclick = null;
    dialog.close();
    fn();
  };
  mine.onclick = pick(resolveMine);
  theirs.onclick = pick(resolveTheirs);
  modal(dialog, { focus: mine, onSubmit: () => null });
}

// ---------------------------------------------------------------- source view

function toggleSource() {
  if (!current || current.sourceOnly) return;
  const s = current.session;
  if (s.source === null) {
    els.source.value = s.enterSource();
    setView('source');
    els.source.setSelectionRange(0, 0);
    els.source.focus();
    els.source.scrollTop = 0;
  } else {
    s.leaveSource();
    showFrontMatter(splitEnvelope(s.baseText).prefix.replace(/^\uFEFF/, ''));
    setView('editor');
    current.editor.view.focus();
  }
}

els.source.addEventListener('input', () => {
  const s = current?.session;
  if (!s || s.source === null) return;
  // A textarea gives LF line ends; write the file's own back.
  const eol = splitEnvelope(s.sourceAtEnter).eol;
  let text = els.source.value;
  if (text === s.sourceAtEnter.replace(/\r\n/g, '\n')) text = s.sourceAtEnter;
  else if (eol === '\r\n') text = text.replace(/\r?\n/g, '\r\n');
  s.setSource(text);
});

// ---------------------------------------------------------------- tabs

function post(msg) {
  channel?.postMessage({ ...msg, tab: tabId });
}

channel?.addEventListener('message', ({ data: msg }) => {
  if (!msg || msg.tab === tabId || !current || msg.name !== current.name) return;
  const s = current.session;
  switch (msg.type) {
    case 'open':
      post({ type: 'here', name: current.name });
    // fall through
    case 'here':
      banner('tabs', `"${current.name}" is also open in another tab. Saves there are noticed here.`);
      break;
    case 'saved':
      if (msg.text === s.synced) break;
      if (!s.hasUnsaved()) {
        s.takeTheirs(msg.text);
        s.synced = msg.text;
        if (s.source !== null) els.source.value = s.source;
        toast('Updated with the changes saved in another tab.');
      } else {
        s.conflict = { mine: s.currentText(), theirs: msg.text };
        s.setState('conflict');
        showConflict();
      }
      break;
    case 'deleted':
      s.conflict = { mine: s.currentText(), theirs: null };
      s.setState('conflict');
      showConflict();
      break;
    case 'renamed':
      banner('tabs', `"${msg.name}" was renamed to "${msg.to}" in another tab.`, [
        { label: `Open ${msg.to}`, primary: true, run: () => navigate(msg.to) },
      ]);
      break;
  }
});

// ---------------------------------------------------------------- wiring

buildToolbar();
els.buttons.new.addEventListener('click', newDocument);
els.buttons.open.addEventListener('click', openDialog);
els.docName.addEventListener('click', openDialog);
els.buttons.save.addEventListener('click', () => saveNow());
els.buttons.rename.addEventListener('click', renameDocument);
els.buttons.delete.addEventListener('click', deleteCurrent);
els.buttons.source.addEventListener('click', toggleSource);
els.retry.addEventListener('click', () => saveNow());
// The skip link must not touch the hash, which names the document.
document.querySelector('.skip').addEventListener('click', (e) => {
  e.preventDefault();
  if (!current) els.welcome.querySelector('button')?.focus();
  else if (current.session.source !== null) els.source.focus();
  else current.editor.view.focus();
});
els.welcome.addEventListener('click', (e) => {
  const action = e.target.closest('[data-action]')?.dataset.action;
  if (action === 'new') newDocument();
  if (action === 'open') openDialog();
});

function saveNow() {
  const s = current?.session;
  if (!s) return;
  if (s.state === 'failed' || s.state === 'offline') s.setState('unsaved');
  s.save().then(() => {
    if (s.state === 'saved') {
      els.status.classList.remove('flash');
      void els.status.offsetWidth;
      els.status.classList.add('flash');
    }
  });
}

// Ctrl/Cmd+click follows a link (a plain click places the caret in it).
els.editor.addEventListener('click', (e) => {
  const a = e.target.closest?.('a[href]');
  if (!a || !(e.ctrlKey || e.metaKey)) return;
  e.preventDefault();
  window.open(a.href, '_blank', 'noopener');
});

// Clicking the box of a task item ticks it.
els.editor.addEventListener('mousedown', (e) => {
  const li = e.target.closest?.('li[data-item-type="task"]');
  if (!li || !current || e.target !== li) return;
  const box = li.getBoundingClientRect();
  if (e.clientX - box.left > 28) return;
  const view = current.editor.view;
  const pos = view.posAtDOM(li, 0) - 1;
  if (toggleTaskAt(view, pos)) e.preventDefault();
});

document.addEventListener('keydown', (e) => {
  const mod = e.ctrlKey || e.metaKey;
  if (!mod || e.altKey) return;
  const key = e.key.toLowerCase();
  if (document.querySelector('dialog[open]') && key !== 's') return;
  if (key === 's' && !e.shiftKey) {
    e.preventDefault();
    saveNow();
  } else if (key === 'o' && !e.shiftKey) {
    e.preventDefault();
    openDialog();
  } else if (key === 'm' && e.shiftKey) {
    e.preventDefault();
    toggleSource();
  } else if (key === 'k' && !e.shiftKey && current && current.session.source === null) {
    e.preventDefault();
    editLink();
  }
});

window.addEventListener('beforeunload', (e) => {
  if (!current || !current.session.hasUnsaved()) return;
  // Journal what is on screen: the tab may be closing for good.
  try {
    journalPut(current.name, current.session.currentText(), current.session.synced);
  } catch {
    // the journal is a second line of defence only
  }
  e.preventDefault();
  e.returnValue = '';
});

window.addEventListener('online', () => current?.session.state === 'offline' && saveNow());

window.addEventListener('hashchange', () => {
  if (ignoreHash === location.hash) {
    ignoreHash = null;
    return;
  }
  ignoreHash = null;
  route();
});

function route() {
  const name = nameFromHash(location.hash);
  if (name === null) {
    if (location.hash.length > 2) setView('welcome', 'The address does not name a document.');
    else {
      closeDocument();
      setView('welcome');
    }
    return;
  }
  if (current?.name === name) return;
  openDocument(name);
}

// Nothing is shown until the document named in the address is in.
setView(nameFromHash(location.hash) === null ? 'welcome' : 'loading');
route();
