// The open document and the moves between documents: opening one into the
// editor (or as text when the editor cannot display it), closing it, and
// the commands on it: new, open, rename, delete and undo, save, the source
// view, a link. Other parts follow it through its events:
//   opened {name}        a document is on screen
//   closed               none is
//   saved {name, text}   text reached the server
//   renamed {from, to}   the open document was renamed
//   deleted {name}       the open document was deleted
//   copied               a copy beside a document was kept, or dropped again
import { DocumentSession } from './session.js';
import { createSourceView, frontMatterOf, loadEditor } from '../ui/document-view.js';
import { showConflict, showRecovery } from '../ui/offers.js';
import { headingPlace, lineOffset, placeOfLine, showPlace } from '../editor/goto.js';
import { typeInto } from './type-ahead.js';

export class Workspace extends EventTarget {
  /**
   * @param {object} o
   * @param {{editor: HTMLElement, source: HTMLTextAreaElement}} o.els where the document is shown
   * @param {ReturnType<import('./documents.js').createDocuments>} o.documents
   * @param {{readDocument, writeDocument}} o.api for the sessions
   * @param {{journalPut, journalDelete}} o.journal for the sessions
   * @param {object} o.ui page, status, banners, toast, dialogs, quickOpen (see ui/)
   * @param {(name: string, opts?: object) => Promise<void>} o.navigate shows `name` in the address and opens it
   * @param {() => void} o.goHome leaves the document for the welcome page in the address
   * @param {(name: string) => Promise<string|undefined>} [o.first] the text of `name` read ahead, if any
   * @param {(name: string) => Array} [o.editorPlugins] more Milkdown plugins for the editor of `name`
   * @param {() => Promise<() => void>} [o.quiet] stops the other requests on the open document
   *   (the watch for changes on disk) while it is renamed or deleted here; resolves once none
   *   is under way, with the function that lets them go on
   * @param {ReturnType<import('./type-ahead.js').createTypeAhead>} [o.typeAhead] holds the keys
   *   typed while a document opens, for it
   * @param {ReturnType<import('./rename-links.js').createLinkKeeper>} [o.links] keeps the links
   *   to a renamed document right (prepare before, renamed after)
   */
  constructor({ els, documents, api, journal, ui, navigate, goHome, first, editorPlugins = () => [], quiet = async () => () => {}, typeAhead = null, links = null }) {
    super();
    this.els = els;
    this.documents = documents;
    this.api = api;
    this.journal = journal;
    this.ui = ui;
    this.navigate = navigate;
    this.goHome = goHome;
    this.first = first;
    this.editorPlugins = editorPlugins;
    this.quiet = quiet;
    this.typeAhead = typeAhead;
    this.links = links;
    this.sourceView = createSourceView(els.source, () => this.doc?.session);
    /** The open document: {name, session, editor (null when open as text)}, or null. */
    this.doc = null;
    this.opening = 0; // generation counter: a later open wins over a slower earlier one
  }

  get current() {
    return this.doc;
  }

  emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  showView(view, message, opts) {
    this.ui.page.show(view, message, opts);
    this.ui.status.show(this.doc?.session ?? null);
  }

  /** Focuses the open document, if there is one. */
  focus() {
    if (!this.doc) return;
    if (this.doc.editor) this.doc.editor.view.focus();
    else this.sourceView.focus();
  }

  /**
   * Opens `name` (its text `reuse.text` when given, else read from the
   * server), showing the place `at` names (see reveal). What is typed
   * meanwhile goes into it once it is shown (see type-ahead.js).
   */
  async open(name, opts = {}) {
    this.typeAhead?.hold();
    const generation = this.opening + 1;
    try {
      await this.openNow(name, opts);
    } finally {
      // A later open, still under way, gets what is held.
      if (generation === this.opening) this.typeIn(this.typeAhead?.release() ?? '');
    }
  }

  /** Puts text typed ahead in at the caret of the open document. */
  typeIn(text) {
    if (!text || !this.doc) return;
    const { editor, session } = this.doc;
    if (editor && session.source === null) {
      const { view } = editor;
      view.dispatch(view.state.tr.insertText(text).scrollIntoView());
      view.focus();
    } else {
      typeInto(document.activeElement, text);
    }
  }

  async openNow(name, { reuse = null, at = null }) {
    const generation = ++this.opening;
    const left = this.doc;
    if (left && left.name !== name) {
      await left.session.save();
      if (left.session.hasUnsaved()) {
        this.ui.toast(`Changes to "${left.name}" are not saved yet; they are kept in this browser and offered when you open it again.`);
      }
      if (generation !== this.opening) return;
    }
    const result = reuse ? { text: reuse.text } : await this.documents.open(name, { first: this.first && (() => this.first(name)) });
    if (generation !== this.opening) return;
    if (result.offline) {
      // Without the server, what this browser kept of the document is shown.
      const copy = await this.documents.unsavedCopy(name);
      if (generation !== this.opening) return;
      if (copy) {
        this.close();
        await this.showUnsaved(name, copy);
        if (generation !== this.opening) return;
        this.emit('opened', { name });
        return;
      }
    }
    if (result.error) {
      this.close();
      this.showView('welcome', result.error);
      if (result.missing) {
        this.ui.banners.show('missing', `"${name}" does not exist (yet).`, [
          { label: `Create ${name}`, primary: true, run: () => this.createMissing(name) },
        ]);
      }
      if (result.offline) {
        this.ui.banners.show('offline', `This browser holds no unsaved changes of "${name}" to show while the server is away.`, [
          { label: 'Try again', primary: true, run: () => this.open(name) },
        ]);
      }
      return;
    }
    this.close();
    await this.show(name, result.text);
    if (generation !== this.opening) return;
    this.reveal(at);
    this.documents.opened(name);
    this.emit('opened', { name });
    this.offerRecovery(name, result.text);
  }

  // The server cannot be reached: the document as this browser last had it,
  // its unsaved text over the server text it was made from.
  async showUnsaved(name, { text, base }) {
    await this.show(name, base ?? '');
    const session = this.doc?.session;
    if (!session || this.doc.name !== name) return;
    session.replaceText(text, base);
    session.changed();
    this.ui.banners.show(
      'offline',
      `The scribbet server cannot be reached. "${name}" is shown as this browser last had it, with your unsaved changes; they are saved when the server is back.`,
      [],
      'warn',
    );
    session.save();
  }

  async show(name, text) {
    this.showView('loading');
    let session = null;
    const editor = await loadEditor(this.els.editor, text, {
      plugins: this.editorPlugins(name),
      onFormat: (state) => this.ui.toolbar?.setState(state),
      onChange: () => session?.changed(),
      onShown: (partial) => {
        this.showView('editor');
        this.ui.page.title(name);
        this.ui.page.frontMatter(frontMatterOf(text), text);
        if (partial) this.ui.status.loading();
      },
    });
    if (!editor) return this.showAsText(name, text);
    session = new DocumentSession({ name, text, editor, api: this.api, journal: this.journal });
    this.attach(name, session, editor);
    if (!editor.loading) this.ui.status.show(session);
    editor.view.focus();
    // Make the first save quick: prepare its comparison base while idle,
    // once the whole document is in.
    editor.loaded.then(() => {
      if (session !== this.doc?.session) return;
      this.ui.status.show(session);
      (window.requestIdleCallback || setTimeout)(() => session === this.doc?.session && session.warm());
    });
  }

  // When the editor cannot read a document, it is still shown and edited as
  // plain text, so that nothing in it is lost or rewritten.
  showAsText(name, text) {
    this.els.editor.replaceChildren();
    const session = new DocumentSession({ name, text, editor: null, api: this.api, journal: this.journal });
    this.attach(name, session, null);
    this.sourceView.set(text);
    this.ui.page.title(name);
    this.showView('source', '', { textOnly: true });
    this.ui.banners.show(
      'source-only',
      `The editor could not display "${name}", so it is open as Markdown text. Your edits are saved as you type them.`,
      [],
      'warn',
    );
    this.sourceView.focus();
  }

  /**
   * Shows a place of the open document and puts the caret there: `at` is
   * {line, query} (a line of the file, with the text found on it) or
   * {fragment} (the heading a link names); null shows nothing.
   */
  reveal(at) {
    const doc = this.doc;
    if (!doc || !at) return;
    const { session, editor } = doc;
    if (editor && session.source === null) {
      const state = editor.view.state;
      const place = at.line
        ? placeOfLine(editor, at.line, at.query)
        : headingPlace(state.doc, at.fragment);
      if (place) showPlace(editor.view, place);
      else if (at.line) this.els.editor.scrollIntoView();
    } else if (at.line) {
      this.sourceView.showAt(lineOffset(this.els.source.value, at.line));
    }
  }

  attach(name, session, editor) {
    this.doc = { name, session, editor };
    const open = () => session === this.doc?.session;
    session.addEventListener('state', () => open() && this.ui.status.show(session));
    session.addEventListener('conflict', () => open() && this.showConflict());
    session.addEventListener('merged', () => {
      if (!open()) return;
      this.ui.banners.clear('conflict');
      this.ui.toast(`"${session.name}" was changed elsewhere too, in other lines: both changes are in it now.`);
    });
    session.addEventListener('replaced', () => open() && this.sourceView.set(session.source));
    session.addEventListener('saved', (e) => {
      if (open()) this.ui.banners.clear('offline');
      this.emit('saved', { name: session.name, text: e.detail.text });
    });
  }

  close() {
    if (!this.doc) return;
    this.doc.session.close();
    this.doc.editor?.destroy();
    this.doc = null;
    this.ui.banners.clear();
    this.els.editor.replaceChildren();
    this.showView('welcome');
    this.ui.page.title(null);
    this.emit('closed');
  }

  /** Offers back, one at a time, the unsaved texts of `name` that never reached the server. */
  async offerRecovery(name, text, { fromJournal = true } = {}) {
    const offer = await this.documents.recoveryOffer(name, text, { fromJournal });
    if (!offer || this.doc?.name !== name) return;
    const next = () => this.doc?.name === name && this.offerRecovery(name, this.doc.session.currentText(), { fromJournal: false });
    showRecovery(this.ui.banners, name, offer, {
      restore: () => this.restore(offer).then(next),
      discard: () => this.documents.discardOffer(name, offer).then(next),
    });
  }

  // Restores `offer` into the open document, or shows both when the
  // document changed since the offer's base.
  async restore(offer) {
    const { name, session } = this.doc;
    const before = session.currentText();
    const result = await this.documents.restoreOffer(session, offer);
    if (session !== this.doc?.session) return;
    const when = new Date(offer.time).toLocaleString();
    if (result.decision === 'same') {
      this.ui.toast(`The changes from ${when} are in "${name}" already.`);
    } else if (result.decision === 'restore') {
      this.ui.toast(`Restored the changes from ${when}.`, {
        label: 'Undo',
        run: () => this.undoReplace(session, before),
      });
    } else {
      await this.compareOffer(offer, result.current);
    }
  }

  // The offer beside the document as it is now; either side chosen keeps
  // the other as a copy.
  async compareOffer(offer, current) {
    const { name, session } = this.doc;
    const when = new Date(offer.time).toLocaleString();
    const choice = await this.ui.dialogs.compare(
      { mine: offer.text, theirs: current },
      {
        title: `Changes from ${when} and "${name}" now`,
        mineTitle: `Unsaved changes from ${when}`,
        theirsTitle: 'The document now',
        mineLabel: 'Restore them',
        theirsLabel: 'Keep the document as it is',
      },
    );
    this.focus();
    // Undecided, the offer stays, and is offered again.
    if (session !== this.doc?.session || choice === null) return;
    const keep = choice === 'mine' ? current : offer.text;
    const copy = await this.keepCopy(name, keep);
    if (copy.error) {
      this.ui.toast(`${copy.error} Nothing was changed.`);
      return;
    }
    await this.documents.discardOffer(name, offer);
    if (session !== this.doc?.session) return;
    if (choice === 'theirs') {
      this.ui.toast(`The changes from ${when} are kept as "${copy.name}".`);
      return;
    }
    session.replaceText(offer.text, session.synced, { undoable: true });
    session.changed();
    this.ui.toast(`Restored the changes from ${when}. The text it had is kept as "${copy.name}".`, {
      label: 'Undo',
      run: () => this.undoReplace(session, current, copy.name),
    });
  }

  // Puts `text` back in the session's editor (undoably too), dropping the
  // copy made of it when it is still as made.
  undoReplace(session, text, copyName) {
    if (session !== this.doc?.session) return;
    session.replaceText(text, session.synced, { undoable: true });
    session.changed();
    if (copyName) this.dropCopy(copyName, text);
    this.focus();
  }

  showConflict() {
    const { name, session } = this.doc;
    showConflict(this.ui.banners, name, session.conflict, {
      keepMine: () => this.keepMine(),
      takeTheirs: () => this.takeTheirs(),
      compare: () => this.compare(),
      closeDeleted: () => this.closeDeleted(),
    });
  }

  /** Conflict: writes mine, keeping theirs as a copy beside the document. */
  async keepMine() {
    const { name, session } = this.doc;
    const { conflict } = session;
    if (!conflict) return;
    this.ui.banners.clear('conflict');
    let copy = null;
    if (conflict.theirs !== null) {
      copy = await this.keepCopy(name, conflict.theirs);
      if (copy.error) return this.copyFailed(session, copy.error);
    }
    if (session !== this.doc?.session || session.conflict !== conflict) return;
    await session.keepMine();
    if (!copy) {
      this.ui.toast(`"${name}" is created again with your text.`);
      return;
    }
    this.ui.toast(`Kept yours. The other version is kept as "${copy.name}".`, {
      label: 'Undo',
      run: async () => {
        if (session !== this.doc?.session) return;
        try {
          await session.putBackTheirs(conflict.theirs);
        } catch (err) {
          this.ui.toast(`Not undone: ${err.message}`);
          return;
        }
        this.dropCopy(copy.name, conflict.theirs);
      },
    });
  }

  /** Conflict: shows theirs, keeping mine as a copy beside the document. */
  async takeTheirs() {
    const { name, session } = this.doc;
    const { conflict } = session;
    if (!conflict) return;
    this.ui.banners.clear('conflict');
    const mine = session.currentText();
    const copy = await this.keepCopy(name, mine);
    if (copy.error) return this.copyFailed(session, copy.error);
    if (session !== this.doc?.session || session.conflict !== conflict) return;
    session.takeTheirs(conflict.theirs, { undoable: true });
    this.ui.toast(`Took the other version. Yours is kept as "${copy.name}".`, {
      label: 'Undo',
      run: () => {
        if (session !== this.doc?.session) return;
        session.backToConflict(mine);
        this.dropCopy(copy.name, mine);
        this.focus();
      },
    });
  }

  /**
   * The document was deleted elsewhere: closes it, keeping my text as a
   * copy when it held more than the file had before it was deleted.
   */
  async closeDeleted() {
    const { name, session } = this.doc;
    const mine = session.currentText();
    let copy = null;
    if (mine !== session.synced) {
      copy = await this.keepCopy(name, mine);
      if (copy.error) return this.copyFailed(session, copy.error);
    }
    if (session !== this.doc?.session) return;
    session.takeTheirs('');
    this.close();
    this.goHome();
    this.ui.toast(copy ? `"${name}" is closed. Your text is kept as "${copy.name}".` : `"${name}" is closed.`);
  }

  // The other side of a choice, kept beside `name` (see documents.keepCopy).
  async keepCopy(name, text) {
    const copy = await this.documents.keepCopy(name, text);
    if (!copy.error) this.emit('copied');
    return copy;
  }

  // Drops a copy kept by keepCopy again, if it still holds `text`.
  async dropCopy(name, text) {
    if (await this.documents.dropCopy(name, text)) this.emit('copied');
  }

  copyFailed(session, error) {
    this.ui.toast(`${error} Nothing was changed.`);
    if (session === this.doc?.session && session.conflict) this.showConflict();
  }

  async compare() {
    const { session } = this.doc;
    const { conflict } = session;
    if (!conflict) return;
    const choice = await this.ui.dialogs.compare(
      { mine: session.currentText(), theirs: conflict.theirs ?? '' },
      {
        title: 'Your version and the one on disk',
        mineTitle: 'Yours (not saved)',
        theirsTitle: conflict.theirs === null ? 'On disk now (deleted)' : 'On disk now',
        mineLabel: 'Keep mine',
        theirsLabel: 'Take theirs',
      },
    );
    // Back to the text: focus left on the banner's button would open the
    // comparison again at the next Space.
    this.focus();
    if (session !== this.doc?.session || session.conflict !== conflict) return;
    if (choice === 'mine') await this.keepMine();
    else if (choice === 'theirs') await (conflict.theirs === null ? this.closeDeleted() : this.takeTheirs());
  }

  /** Saves now at the person's request; a save that finds all saved flashes the status. */
  saveNow() {
    const s = this.doc?.session;
    if (!s) return;
    s.saveNow().then(() => {
      if (s.state === 'saved') this.ui.status.flash();
    });
  }

  toggleSource() {
    if (!this.doc || !this.doc.editor) return;
    const s = this.doc.session;
    if (s.source === null) {
      this.sourceView.set(s.enterSource());
      this.showView('source');
      this.sourceView.focusStart();
    } else {
      s.leaveSource();
      this.ui.page.frontMatter(frontMatterOf(s.baseText), s.currentText());
      this.showView('editor');
      this.doc.editor.view.focus();
    }
  }

  /** Runs a toolbar command on the editor (not in the source view). */
  runTool(name) {
    if (!this.doc || this.doc.session.source !== null) return;
    if (name === 'link') return this.editLink();
    this.doc.editor.run(name);
  }

  async editLink() {
    const ed = this.doc.editor;
    const href = await this.ui.dialogs.askName({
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

  async openDialog() {
    const name = await this.ui.quickOpen.open({
      recent: this.documents.recentNames(),
      check: (v) => this.documents.checkOpenable(v),
    });
    try {
      if (name) await this.navigate(name);
      else this.focus();
    } finally {
      this.typeIn(this.typeAhead?.release() ?? '');
    }
  }

  /** Asks for the name of a new document in `folder` ("" or ending in "/"), creates and opens it. */
  async newDocument(folder = this.doc ? this.doc.name.slice(0, this.doc.name.lastIndexOf('/') + 1) : '') {
    const name = await this.ui.dialogs.askName({
      title: 'New document',
      value: `${folder}untitled.md`,
      hint: 'Folders must already exist in the data directory.',
      ok: 'Create',
      check: (v) => this.documents.create(v),
      opens: true,
    });
    try {
      if (name) await this.navigate(name);
    } finally {
      this.typeIn(this.typeAhead?.release() ?? '');
    }
  }

  async createMissing(name) {
    const problem = await this.documents.createMissing(name);
    if (problem) this.ui.banners.show('missing', problem, [], 'warn');
    else this.navigate(name);
  }

  async rename() {
    if (!this.doc) return;
    const from = this.doc.name;
    const { session } = this.doc;
    const links = this.links?.prepare(from);
    // Renamed while the dialog is open, so that a name the server refuses
    // (a missing folder) is told there and can be corrected, not retyped.
    let done = null;
    await this.ui.dialogs.askName({
      title: `Rename ${from}`,
      label: 'New name',
      value: from,
      ok: 'Rename',
      check: async (v) => {
        if (v === from) return 'That is the current name.';
        const result = await this.renameNow(session, v);
        if (result.error) return result.error;
        done = { to: v, result };
        return null;
      },
    });
    // A rename that went through counts even if the dialog was closed meanwhile.
    if (!done) return this.focus();
    await this.renamed(session, from, done.to, done.result, links);
  }

  /**
   * Renames the open document to `to` without asking (a move in the tree);
   * `keepLinks` offers to update the links to it. Gives why not, or null.
   */
  async renameTo(to, { keepLinks = true } = {}) {
    if (!this.doc) return 'No document is open.';
    const from = this.doc.name;
    const { session } = this.doc;
    const links = keepLinks ? this.links?.prepare(from) : null;
    const result = await this.renameNow(session, to);
    if (result.error) return result.error;
    await this.renamed(session, from, to, result, links);
    return null;
  }

  async renameNow(session, to) {
    const resume = await this.quiet();
    const result = await this.documents.rename(session, to);
    if (result.error) resume();
    return result;
  }

  async renamed(session, from, to, result, links) {
    this.emit('renamed', { from, to });
    session.close();
    this.doc.name = to;
    await this.navigate(to, { reuse: { text: result.text } });
    if (result.warning || !links) this.ui.toast(result.warning ?? `Renamed to ${to}`);
    else this.links.renamed(from, to, links);
  }

  async delete() {
    if (!this.doc) return;
    const { name, session } = this.doc;
    const ok = await this.ui.dialogs.confirm(
      `Delete ${name}?`,
      `The file "${name}" will be removed from the data directory. You can undo this right after.`,
      'Delete',
    );
    if (!ok) return this.focus();
    const resume = await this.quiet();
    const result = await this.documents.remove(session);
    if (result.error) {
      resume();
      this.ui.toast(result.error);
      return;
    }
    this.emit('deleted', { name });
    this.close();
    this.goHome();
    this.ui.toast(`Deleted ${name}.`, {
      label: 'Undo',
      run: async () => {
        const undone = await result.undo();
        if (undone.error) this.ui.toast(undone.error);
        else this.navigate(name);
      },
    });
  }
}
