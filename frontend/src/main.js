// The editor application's wiring: the page's elements, the modules made
// from them, the document named in the URL hash, and the keys. Nothing runs
// on import: the page calls start().
import { toggleTaskAt } from './editor/markdown-editor.js';
import { createDocumentApi } from './server/api.js';
import { apiUrl, hashFor, nameFromHash, nameProblem } from './document/names.js';
import { journalDelete, journalGet, journalPut, offerDelete, offerPut, offersOf } from './document/journal.js';
import { forgetName, recentNames, rememberName } from './document/recent.js';
import { createDocuments } from './document/documents.js';
import { TabLink } from './document/tabs.js';
import { Workspace } from './document/workspace.js';
import { registerShell } from './offline-shell.js';
import { createBanners, createToast } from './ui/notices.js';
import { createDialogs } from './ui/dialogs.js';
import { createPage } from './ui/page.js';
import { createStatus } from './ui/status.js';
import { createToolbar } from './ui/toolbar.js';
import { listFolder, probeFile, searchFolder, storeNewFile } from './server/folder-api.js';
import { Folder } from './folder/folder.js';
import { imagePlugins } from './editor/images.js';
import { DocumentWatcher } from './document/watch.js';
import { createFollower, linkPlugins } from './ui/link-bubble.js';
import { createQuickOpen } from './ui/quick-open.js';
import { createTypeAhead } from './document/type-ahead.js';
import { createSearchPanel } from './ui/search-panel.js';
import { createSidebar } from './ui/sidebar.js';
import { showFolderProblems } from './ui/folder-problem.js';
import { createSidePanel } from './ui/side-panel.js';
import { createNotes } from './ui/notes.js';
import { createProperties } from './ui/properties.js';
import { frontMatterOf } from './ui/document-view.js';
import { mountSignIn } from './ui/sign-in.js';

/** Starts the editor in `doc` (the page of index.html). */
export function start(doc = document) {
  // First: a request refused for want of a sign-in waits for the sign-in page.
  mountSignIn(doc);
  const $ = (id) => doc.getElementById(id);
  const els = {
    docName: $('doc-name'),
    editor: $('editor'),
    source: $('source'),
    welcome: $('welcome'),
    buttons: {
      new: $('btn-new'),
      open: $('btn-open'),
      save: $('btn-save'),
      rename: $('btn-rename'),
      delete: $('btn-delete'),
      source: $('btn-source'),
    },
  };

  const api = createDocumentApi();
  const journal = { journalGet, journalPut, journalDelete, offerPut, offersOf, offerDelete };
  const documents = createDocuments({ api, journal, recent: { recentNames, rememberName, forgetName } });

  // The hash names the open document; a change made here is not a route.
  // `opts.at` names a place to show in it (see Workspace.reveal).
  let ignoreHash = null;
  const navigate = async (name, opts = {}) => {
    if (opts.at && workspace.current?.name === name) return workspace.reveal(opts.at);
    if (location.hash !== hashFor(name)) {
      ignoreHash = hashFor(name);
      location.hash = hashFor(name);
    }
    await workspace.open(name, opts);
  };

  const folder = new Folder({ listFolder });
  const isDocument = (name) => {
    const entry = folder.get(name);
    return entry ? entry.document : nameProblem(name) === null;
  };
  const openTab = (url) => window.open(new URL(url, location.href).href, '_blank', 'noopener');
  const follow = createFollower({
    navigate: (name, { fragment }) => navigate(name, { at: fragment ? { fragment } : null }),
    reveal: (fragment) => workspace.reveal({ fragment }),
    openTab,
    say: (text) => ui.toast(text),
  });
  const imageStore = {
    taken: async (name) => folder.get(name) !== undefined || (await probeFile(name)).status !== 404,
    store: async (name, file) => {
      const result = await storeNewFile(name, file);
      folder.refresh();
      return result;
    },
  };
  const notes = createNotes({
    folder,
    navigate,
    openTab,
    say: (text) => ui.toast(text),
    createMissing: (name) => documents.createMissing(name),
    read: (name, opts) => api.readDocument(name, opts),
    search: searchFolder,
    view: () => workspace.current?.editor?.view ?? null,
    source: () => workspace.current?.editor?.text() ?? null,
  });
  const editorPlugins = (name) => [
    ...notes.editorPlugins(name),
    ...linkPlugins(() => name, { isDocument, follow, edit: () => workspace.editLink() }),
    ...imagePlugins(() => name, imageStore, (text) => ui.toast(text)),
  ];

  const toolbar = createToolbar($('toolbar'), (name) => workspace.runTool(name));
  // Keys typed while a document opens are held for it.
  const typeAhead = createTypeAhead(doc);
  const ui = {
    page: createPage(
      {
        ...els,
        welcomeText: $('welcome-text'),
        welcomeRecent: $('welcome-recent'),
        welcomeRecentTitle: $('welcome-recent-title'),
        frontMatter: $('front-matter'),
      },
      {
        recent: recentNames,
        onPick: (name) => navigate(name),
        toolbar,
        properties: createProperties($('properties'), $('front-matter'), {
          session: () => workspace.current?.session ?? null,
          say: (text) => ui.toast(text),
        }),
      },
    ),
    status: createStatus({ status: $('status'), retry: $('retry') }),
    banners: createBanners($('banners')),
    toast: createToast($('toast')),
    dialogs: createDialogs(doc, { typeAhead }),
    quickOpen: createQuickOpen(
      { dialog: $('dlg-open'), input: $('open-name'), list: $('open-results'), error: $('open-error'), note: $('open-note') },
      { names: () => folder.documentNames(), typeAhead },
    ),
    toolbar,
  };
  // Quick open's first keystroke should not wait for the names to be prepared.
  folder.addEventListener('change', () => (window.requestIdleCallback || setTimeout)(() => ui.quickOpen.warm()));
  const workspace = new Workspace({
    els,
    documents,
    api,
    journal,
    ui,
    navigate,
    typeAhead,
    goHome: () => (location.hash = ''),
    first: (name) => prefetched(name, api),
    editorPlugins,
    quiet: async () => {
      const paused = watcher;
      await paused?.pause();
      return () => paused?.resume();
    },
    links: notes.linkKeeper({
      confirm: (...args) => ui.dialogs.confirm(...args),
      toast: (...args) => ui.toast(...args),
      api,
      checkFree: (name) => documents.checkFree(name),
      workspace: () => workspace,
    }),
  });

  // The folder beside the document: its tree and the search.
  const panel = createSidePanel({
    sidebar: $('sidebar'),
    toggle: $('btn-sidebar'),
    close: $('btn-sidebar-close'),
    tabs: { files: $('tab-files'), search: $('tab-search') },
    panes: { files: $('pane-files'), search: $('pane-search') },
  });
  const sidebar = createSidebar(
    { tree: $('tree'), note: $('tree-note') },
    { folder, current: () => workspace.current?.name ?? null, move: (name, into) => notes.move(name, into) },
  );
  showFolderProblems(folder, ui.banners);
  const search = createSearchPanel(
    { input: $('search-input'), results: $('search-results'), note: $('search-note') },
    {
      search: searchFolder,
      onPick: (name, line, query, hits) => {
        panel.chosen();
        navigate(name, { at: line ? { line, query, hits } : null });
      },
    },
  );
  $('btn-refresh').addEventListener('click', () => {
    folder.refresh();
    search.refresh();
  });
  $('tree').addEventListener('click', (e) => e.target.closest('a.tree-row:not(.other)') && panel.chosen());

  // Changes on disk to the open document, noticed while the page is seen,
  // for as long as it is open.
  let watcher = null;
  const visible = () => doc.visibilityState === 'visible';
  const watch = (open) => {
    const { name, session, signal } = open;
    const w = new DocumentWatcher({
      name,
      session,
      signal,
      probe: probeFile,
      read: (n, opts) => api.readVersion(n, opts),
      visible,
      onResult: (result) => result === 'taken' && ui.toast(`"${name}" changed on disk; this is the new version.`),
    });
    watcher = w;
    signal.addEventListener('abort', () => watcher === w && (watcher = null), { once: true });
    doc.addEventListener('visibilitychange', () => w.visibilityChanged(), { signal });
    w.start();
  };
  doc.addEventListener('visibilitychange', () => visible() && folder.refresh({ joining: true }));
  window.addEventListener('focus', () => folder.refresh({ joining: true }));
  workspace.addEventListener('opened', (e) => {
    watch(workspace.current);
    sidebar.current(e.detail.name);
    if (!folder.get(e.detail.name)) folder.refresh();
  });
  const notePanels = notes.panels($, { current: () => workspace.current?.name ?? null });
  workspace.addEventListener('opened', notePanels.opened);
  workspace.addEventListener('closed', notePanels.closed);
  workspace.addEventListener('saved', notePanels.saved);
  workspace.addEventListener('closed', () => sidebar.current(null));
  workspace.addEventListener('saved', (e) => folder.saved(e.detail.name, e.detail.text));
  workspace.addEventListener('renamed', () => folder.refresh());
  workspace.addEventListener('deleted', () => folder.refresh());
  // Found deleted elsewhere: it leaves the tree now, not at the next look at the folder.
  workspace.addEventListener('vanished', () => folder.refresh());
  workspace.addEventListener('copied', () => folder.refresh());
  folder.refresh();

  const channel = typeof BroadcastChannel !== 'undefined' ? new BroadcastChannel('scribbet') : null;
  const tabs = new TabLink({
    channel,
    on: {
      alsoOpen: (name) => ui.banners.show('tabs', `"${name}" is also open in another tab. Saves there are noticed here.`),
      updated: () => ui.toast('Updated with the changes saved in another tab.'),
      renamed: (name, to) =>
        ui.banners.show('tabs', `"${name}" was renamed to "${to}" in another tab.`, [
          { label: `Open ${to}`, primary: true, run: () => navigate(to) },
        ]),
    },
  });
  workspace.addEventListener('opened', (e) => {
    tabs.listen(workspace.current);
    tabs.opened(e.detail.name);
  });
  workspace.addEventListener('saved', (e) => tabs.saved(e.detail.name, e.detail.text, e.detail.etag));
  workspace.addEventListener('renamed', (e) => tabs.renamed(e.detail.from, e.detail.to));
  workspace.addEventListener('deleted', (e) => tabs.deleted(e.detail.name));

  const newInFolder = () => {
    const f = sidebar.selectedFolder();
    workspace.newDocument(f ? `${f}/` : '');
  };
  els.buttons.new.addEventListener('click', newInFolder);
  els.buttons.open.addEventListener('click', () => workspace.openDialog());
  els.docName.addEventListener('click', () => workspace.openDialog());
  els.buttons.save.addEventListener('click', () => workspace.saveNow());
  els.buttons.rename.addEventListener('click', () => workspace.rename());
  els.buttons.delete.addEventListener('click', () => workspace.delete());
  els.buttons.source.addEventListener('click', () => workspace.toggleSource());
  $('retry').addEventListener('click', () => workspace.saveNow());
  // The skip link must not touch the hash, which names the document.
  doc.querySelector('.skip').addEventListener('click', (e) => {
    e.preventDefault();
    const current = workspace.current;
    if (!current) els.welcome.querySelector('button')?.focus();
    else if (current.session.source !== null) els.source.focus();
    else current.editor.view.focus();
  });
  els.welcome.addEventListener('click', (e) => {
    const action = e.target.closest('[data-action]')?.dataset.action;
    if (action === 'new') newInFolder();
    if (action === 'open') workspace.openDialog();
  });

  // Clicking the box of a task item ticks it.
  // The front matter above the note follows the file's: typed at its top,
  // or put in from elsewhere.
  els.editor.addEventListener('scribbet-front-matter', () => {
    const editor = workspace.current?.editor;
    if (editor) ui.page.frontMatter(frontMatterOf(editor.text()), editor.text());
  });

  els.editor.addEventListener('mousedown', (e) => {
    const li = e.target.closest?.('li[data-item-type="task"]');
    const editor = workspace.current?.editor;
    if (!li || !editor || e.target !== li) return;
    const box = li.getBoundingClientRect();
    if (e.clientX - box.left > 28) return;
    const view = editor.view;
    const pos = view.posAtDOM(li, 0) - 1;
    if (toggleTaskAt(view, pos)) e.preventDefault();
  });

  doc.addEventListener('keydown', (e) => {
    const mod = e.ctrlKey || e.metaKey;
    if (!mod || e.altKey) return;
    const key = e.key.toLowerCase();
    if (doc.querySelector('dialog[open]') && key !== 's') return;
    if (key === 's' && !e.shiftKey) {
      e.preventDefault();
      workspace.saveNow();
    } else if ((key === 'o' || key === 'p') && !e.shiftKey) {
      e.preventDefault();
      workspace.openDialog();
    } else if (key === 'f' && e.shiftKey) {
      e.preventDefault();
      panel.show('search');
      search.focus();
    } else if (key === 'm' && e.shiftKey) {
      e.preventDefault();
      workspace.toggleSource();
    } else if (key === 'k' && !e.shiftKey && workspace.current && workspace.current.session.source === null) {
      e.preventDefault();
      workspace.editLink();
    }
  });

  window.addEventListener('beforeunload', (e) => {
    const session = workspace.current?.session;
    if (!session || !session.hasUnsaved()) return;
    session.journalNow(); // the tab may be closing for good
    e.preventDefault();
    e.returnValue = '';
  });

  window.addEventListener('online', () => workspace.current?.session.state === 'offline' && workspace.saveNow());

  const route = () => {
    const name = nameFromHash(location.hash);
    if (name === null) {
      if (location.hash.length > 2) workspace.showView('welcome', 'The address does not name a document.');
      else workspace.leave().then(() => !workspace.current && workspace.showView('welcome'));
      return;
    }
    if (workspace.current?.name === name) return;
    workspace.open(name);
  };
  window.addEventListener('hashchange', () => {
    const ours = ignoreHash === location.hash;
    ignoreHash = null;
    if (!ours) route();
  });

  // Nothing is shown until the document named in the address is in.
  workspace.showView(nameFromHash(location.hash) === null ? 'welcome' : 'loading');
  route();
  registerShell();
  return workspace;
}

/** The first document ({text, etag}), from the request index.html already made. */
async function prefetched(name, api) {
  const first = window.__scribbetFirst;
  window.__scribbetFirst = null;
  if (!first || first.hash !== location.hash || 'api/' + first.hash.slice(2) !== apiUrl(name)) return undefined;
  const res = await first.response;
  if (!res || res.status !== 200) return undefined; // let the normal path explain it
  return api.decodeVersion(res, name);
}
