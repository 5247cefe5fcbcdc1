// The open document and the moves between documents: opening one into the
// editor (or as text when the editor cannot display it), closing it, and
// the commands on it: new, open, rename, delete and undo, save, the source
// view, a link. Each document opened is an OpenDocument whose signal closing
// fires: what is under way for it (a read, a dialog, a copy kept, a toast's
// undo) ends with it, and whatever it would have done after is dropped.
// Other parts follow it through its events:
//   opened {name}             a document is on screen (workspace.current)
//   closed                    none is
//   saved {name, text, etag}  text reached the server
//   renamed {from, to}        the open document was renamed
//   deleted {name}            the open document was deleted here
//   vanished {name}           the open document was found deleted elsewhere
//   copied                    a copy beside a document was kept, or dropped again
import { DocumentSession } from './session.js';
import { OpenDocument, isAbort } from './open-document.js';
import { withDocumentEnding } from './names.js';
import { createSourceView, frontMatterOf, loadEditor } from '../ui/document-view.js';
import { showConflict, showRecovery } from '../ui/offers.js';
import { headingPlace, lineOffset, placeOfLine, showPlace } from '../editor/goto.js';
import { typeInto } from './type-ahead.js';

export class Workspace extends EventTarget {
  /**
   * @param {object} o
   * @param {{editor: HTMLElement, source: HTMLTextAreaElement}} o.els where the document is shown
   * @param {ReturnType<import('./documents.js').createDocuments>} o.documents
   * @param {{readVersion, writeDocument}} o.api for the sessions
   * @param {{journalPut, journalDelete}} o.journal for the sessions
   * @param {object} o.ui page, status, banners, toast, dialogs, quickOpen (see ui/)
   * @param {(name: string, opts?: object) => Promise<void>} o.navigate shows `name` in the address and opens it
   * @param {() => void} o.goHome leaves the document for the welcome page in the address
   * @param {(name: string) => Promise<{text, etag}|undefined>} [o.first] the version of `name` read ahead, if any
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
    /** The document on screen (an OpenDocument), or null. */
    this.doc = null;
    /** The document being opened, until it is on screen: a later open gives it up. */
    this.opening = null;
  }

  /** The open document: {name, session, editor (null when open as text), signal}, or null. */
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
   * Opens `name` (its version `reuse` ({text, etag}) when given, else read
   * from the server), showing the place `at` names (see reveal). What is
   * typed meanwhile goes into it once it is shown (see type-ahead.js); an
   * open started later gives this one up, and gets those keys.
   */
  async open(name, opts = {}) {
    this.typeAhead?.hold();
    const doc = new OpenDocument(name);
    this.opening?.close();
    this.opening = doc;
    try {
      await doc.run(() => this.openNow(doc, opts));
    } finally {
      if (this.opening === doc) this.opening = null;
      if (this.opening === null) this.typeIn(this.typeAhead?.release() ?? '');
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

  async openNow(doc, { reuse = null, at = null }) {
    const { name } = doc;
    const left = this.doc;
    // (A document closed already, as the old name of a rename, has nothing left to save.)
    if (left && !left.closed && left.name !== name) {
      await doc.until(left.session.save());
      if (left.session.hasUnsaved()) {
        this.ui.toast(`Changes to "${left.name}" are not saved yet; they are kept in this browser and offered when you open it again.`);
      }
    }
    const result = reuse ?? (await doc.until(this.documents.open(name, { first: this.first && (() => this.first(name)), signal: doc.signal })));
    if (result.offline) {
      // Without the server, what this browser kept of the document is shown.
      const copy = await doc.until(this.documents.unsavedCopy(name));
      if (copy) {
        this.close();
        await this.showUnsaved(doc, copy);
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
    await this.show(doc, result.text, result.etag ?? null);
    this.reveal(at);
    this.documents.opened(name);
    this.emit('opened', { name });
    this.offerRecovery(doc, result.text);
  }

  // The server cannot be reached: the document as this browser last had it,
  // its unsaved text over the server text it was made from.
  async showUnsaved(doc, { text, base }) {
    await this.show(doc, base ?? '', null);
    const { session } = doc;
    session.replaceText(text, base);
    session.changed();
    this.ui.banners.show(
      'offline',
      `The scribbet server cannot be reached. "${doc.name}" is shown as this browser last had it, with your unsaved changes; they are saved when the server is back.`,
      [],
      'warn',
    );
    session.save();
  }

  async show(doc, text, etag) {
    const { name } = doc;
    this.showView('loading');
    let session = null;
    const editor = await loadEditor(this.els.editor, text, {
      plugins: this.editorPlugins(name),
      onFormat: (state) => this.ui.toolbar?.setState(state),
      onChange: () => session?.changed(),
      onShown: (partial) => {
        if (doc.closed) return;
        this.showView('editor');
        this.ui.page.title(name);
        this.ui.page.frontMatter(frontMatterOf(text), text);
        if (partial) this.ui.status.loading();
      },
    });
    // The editor ends with the document, also one given up while it loaded.
    doc.onClose(() => editor?.destroy());
    if (doc.closed) throw doc.signal.reason;
    if (!editor) return this.showAsText(doc, text, etag);
    session = new DocumentSession({ name, text, etag, editor, api: this.api, journal: this.journal, signal: doc.signal });
    this.attach(doc, session, editor);
    if (!editor.loading) this.ui.status.show(session);
    editor.view.focus();
    doc.until(editor.loaded).then(
      () => this.ui.status.show(session),
      () => {},
    );
  }

  // When the editor cannot read a document, it is still shown and edited as
  // plain text, so that nothing in it is lost or rewritten.
  showAsText(doc, text, etag) {
    const { name } = doc;
    this.els.editor.replaceChildren();
    const session = new DocumentSession({ name, text, etag, editor: null, api: this.api, journal: this.journal, signal: doc.signal });
    this.attach(doc, session, null);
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
   * {line, query, hits} (a line of the file, with the text found on it and,
   * when the search gave them, where it found it) or
   * {fragment} (the heading a link names); null shows nothing.
   */
  reveal(at) {
    const doc = this.doc;
    if (!doc || !at) return;
    const { session, editor } = doc;
    if (editor && session.source === null) {
      const state = editor.view.state;
      const place = at.line
        ? placeOfLine(editor, at.line, at.query, at.hits)
        : headingPlace(state.doc, at.fragment);
      if (place) showPlace(editor.view, place);
      else if (at.line) this.els.editor.scrollIntoView();
    } else if (at.line) {
      this.sourceView.showAt(lineOffset(this.els.source.value, at.line));
    }
  }

  // `doc` is on screen now, with `session`; what the session tells is shown
  // for as long as the document is open.
  attach(doc, session, editor) {
    doc.session = session;
    doc.editor = editor;
    this.doc = doc;
    if (this.opening === doc) this.opening = null;
    const on = (type, fn) => session.addEventListener(type, fn, { signal: doc.signal });
    on('state', () => this.ui.status.show(session));
    on('conflict', () => {
      this.showConflict(doc);
      if (session.conflict.theirs === null) this.emit('vanished', { name: session.name });
    });
    on('merged', () => {
      this.ui.banners.clear('conflict');
      this.ui.toast(`"${session.name}" was changed elsewhere too, in other lines: both changes are in it now.`);
    });
    on('replaced', () => this.sourceView.set(session.source));
    on('saved', (e) => {
      this.ui.banners.clear('offline');
      this.emit('saved', { name: session.name, text: e.detail.text, etag: e.detail.etag });
    });
  }

  /** Closes the open document at once (see leave for a close that saves first). */
  close() {
    const doc = this.doc;
    if (!doc) return;
    this.doc = null;
    doc.close();
    this.ui.banners.clear();
    this.els.editor.replaceChildren();
    this.showView('welcome');
    this.ui.page.title(null);
    this.emit('closed');
  }

  /** Saves the open document, then closes it (the address left it for the welcome page). */
  async leave() {
    const doc = this.doc;
    if (!doc) return;
    await doc.run(async () => {
      await doc.until(doc.session.save());
      if (doc.session.hasUnsaved()) {
        this.ui.toast(`Changes to "${doc.name}" are not saved yet; they are kept in this browser and offered when you open it again.`);
      }
      this.close();
    });
  }

  /** Offers back, one at a time, the unsaved texts of `doc` that never reached the server. */
  async offerRecovery(doc, text, { fromJournal = true } = {}) {
    await doc.run(async () => {
      const offer = await doc.until(this.documents.recoveryOffer(doc.name, text, { fromJournal }));
      if (!offer) return;
      const next = () => doc.run(() => this.offerRecovery(doc, doc.session.currentText(), { fromJournal: false }));
      showRecovery(this.ui.banners, doc.name, offer, {
        restore: () => doc.run(() => this.restore(doc, offer)).then(next),
        discard: () => doc.run(() => this.documents.discardOffer(doc.name, offer)).then(next),
      });
    });
  }

  // Restores `offer` into `doc`, merged with what changed since on other
  // lines, or shows both when the same lines changed.
  async restore(doc, offer) {
    const { name, session } = doc;
    const before = session.currentText();
    const result = await doc.until(this.documents.restoreOffer(session, offer));
    const when = new Date(offer.time).toLocaleString();
    const undo = { label: 'Undo', run: () => doc.run(() => this.undoReplace(doc, before)) };
    if (result.decision === 'same') {
      this.ui.toast(`The changes from ${when} are in "${name}" already.`);
    } else if (result.decision === 'restore') {
      this.ui.toast(`Restored the changes from ${when}.`, undo, doc);
    } else if (result.decision === 'merge') {
      this.ui.toast(`Restored the changes from ${when}, beside the changes made to "${name}" since, in other lines.`, undo, doc);
    } else {
      await this.compareOffer(doc, offer, result.current);
    }
  }

  // The offer beside the document as it is now; either side chosen keeps
  // the other as a copy.
  async compareOffer(doc, offer, current) {
    const { name, session } = doc;
    const when = new Date(offer.time).toLocaleString();
    const choice = await doc.until(
      this.ui.dialogs.compare(
        { mine: offer.text, theirs: current },
        {
          title: `Changes from ${when} and "${name}" now`,
          mineTitle: `Unsaved changes from ${when}`,
          theirsTitle: 'The document now',
          mineLabel: 'Restore them',
          theirsLabel: 'Keep the document as it is',
        },
      ),
    );
    this.focus();
    // Undecided, the offer stays, and is offered again.
    if (choice === null) return;
    const keep = choice === 'mine' ? current : offer.text;
    const copy = await doc.until(this.keepCopy(name, keep));
    if (copy.error) {
      this.ui.toast(`${copy.error} Nothing was changed.`);
      return;
    }
    await doc.until(this.documents.discardOffer(name, offer));
    if (choice === 'theirs') {
      this.ui.toast(`The changes from ${when} are kept as "${copy.name}".`);
      return;
    }
    session.replaceText(offer.text, session.synced, { undoable: true });
    session.changed();
    this.ui.toast(
      `Restored the changes from ${when}. The text it had is kept as "${copy.name}".`,
      { label: 'Undo', run: () => doc.run(() => this.undoReplace(doc, current, copy)) },
      doc,
    );
  }

  // Puts `text` back in the editor of `doc` (undoably too), dropping the
  // copy made of it when it is still as made.
  undoReplace(doc, text, copy = null) {
    const { session } = doc;
    session.replaceText(text, session.synced, { undoable: true });
    session.changed();
    if (copy) this.dropCopy(copy, text);
    this.focus();
  }

  showConflict(doc) {
    const { name, session } = doc;
    showConflict(this.ui.banners, name, session.conflict, {
      keepMine: () => doc.run(() => this.keepMine(doc)),
      takeTheirs: () => doc.run(() => this.takeTheirs(doc)),
      compare: () => doc.run(() => this.compare(doc)),
      closeDeleted: () => doc.run(() => this.closeDeleted(doc)),
    });
  }

  /** Conflict: writes mine, keeping theirs as a copy beside the document. */
  async keepMine(doc) {
    const { name, session } = doc;
    const { conflict } = session;
    if (!conflict) return;
    this.ui.banners.clear('conflict');
    let copy = null;
    if (conflict.theirs !== null) {
      copy = await doc.until(this.keepCopy(name, conflict.theirs));
      if (copy.error) return this.copyFailed(doc, copy.error);
    }
    if (session.conflict !== conflict) return;
    this.focus(); // the banner's button that had it is gone
    await doc.until(session.keepMine());
    if (!copy) {
      this.ui.toast(`"${name}" is created again with your text.`);
      return;
    }
    const undo = async () => {
      try {
        await doc.until(session.putBackTheirs(conflict.theirs));
      } catch (err) {
        if (isAbort(err)) throw err;
        this.ui.toast(`Not undone: ${err.message}`);
        return;
      }
      this.dropCopy(copy, conflict.theirs);
    };
    this.ui.toast(`Kept yours. The other version is kept as "${copy.name}".`, { label: 'Undo', run: () => doc.run(undo) }, doc);
  }

  /** Conflict: shows theirs, keeping mine as a copy beside the document. */
  async takeTheirs(doc) {
    const { name, session } = doc;
    const { conflict } = session;
    if (!conflict) return;
    this.ui.banners.clear('conflict');
    const mine = session.currentText();
    const copy = await doc.until(this.keepCopy(name, mine));
    if (copy.error) return this.copyFailed(doc, copy.error);
    if (session.conflict !== conflict) return;
    session.takeTheirs(conflict.theirs, conflict.etag, { decided: true });
    this.focus(); // the banner's button that had it is gone
    const undo = () => {
      session.backToConflict(mine);
      this.dropCopy(copy, mine);
      this.focus();
    };
    this.ui.toast(`Took the other version. Yours is kept as "${copy.name}".`, { label: 'Undo', run: () => doc.run(undo) }, doc);
  }

  /**
   * The document was deleted elsewhere: closes it, keeping my text as a
   * copy when it held more than the file had before it was deleted.
   */
  async closeDeleted(doc) {
    const { name, session } = doc;
    const mine = session.currentText();
    let copy = null;
    if (mine !== session.synced) {
      copy = await doc.until(this.keepCopy(name, mine));
      if (copy.error) return this.copyFailed(doc, copy.error);
    }
    // Its text is in the copy, or was on disk: nothing is left to offer back.
    await doc.until(this.journal.journalDelete(name));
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

  // Drops a copy ({name, etag}) kept by keepCopy again, if it still holds `text`.
  async dropCopy(copy, text) {
    if (await this.documents.dropCopy(copy.name, text, copy.etag)) this.emit('copied');
  }

  copyFailed(doc, error) {
    this.ui.toast(`${error} Nothing was changed.`);
    if (doc.session.conflict) this.showConflict(doc);
  }

  async compare(doc) {
    const { session } = doc;
    const { conflict } = session;
    if (!conflict) return;
    const choice = await doc.until(
      this.ui.dialogs.compare(
        { mine: session.currentText(), theirs: conflict.theirs ?? '' },
        {
          title: 'Your version and the one on disk',
          mineTitle: 'Yours (not saved)',
          theirsTitle: conflict.theirs === null ? 'On disk now (deleted)' : 'On disk now',
          mineLabel: 'Keep mine',
          theirsLabel: 'Take theirs',
        },
      ),
    );
    // Back to the text: focus left on the banner's button would open the
    // comparison again at the next Space.
    this.focus();
    if (session.conflict !== conflict) return;
    if (choice === 'mine') await this.keepMine(doc);
    else if (choice === 'theirs') await (conflict.theirs === null ? this.closeDeleted(doc) : this.takeTheirs(doc));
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
    const doc = this.doc;
    if (!doc?.editor) return;
    await doc.run(async () => {
      const ed = doc.editor;
      const href = await doc.until(
        this.ui.dialogs.askName({
          title: 'Link',
          label: 'Address',
          value: ed.currentLink() || 'https://',
          hint: 'Leave it empty to remove the link.',
          ok: 'Apply',
          check: () => null,
          trim: false,
        }),
      );
      if (href === null) return ed.view.focus();
      ed.link(href.trim() === 'https://' ? '' : href.trim());
    });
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

  /**
   * Asks for the name of a new document in `folder` ("" or ending in "/"),
   * creates and opens it; a name typed without ".md" gets it.
   */
  async newDocument(folder = this.doc ? this.doc.name.slice(0, this.doc.name.lastIndexOf('/') + 1) : '') {
    let created = null;
    const answer = await this.ui.dialogs.askName({
      title: 'New document',
      value: `${folder}untitled.md`,
      hint: 'Folders must already exist in the data directory. A name without .md gets it.',
      ok: 'Create',
      check: async (v) => {
        const name = withDocumentEnding(v);
        const problem = await this.documents.create(name);
        if (!problem) created = name;
        return problem;
      },
      opens: true,
    });
    try {
      if (answer !== null && created) await this.navigate(created);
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
    const doc = this.doc;
    if (!doc) return;
    await doc.run(async () => {
      const from = doc.name;
      const links = this.links?.prepare(from);
      // Renamed while the dialog is open, so that a name the server refuses
      // (a missing folder) is told there and can be corrected, not retyped.
      let done = null;
      await doc.until(
        this.ui.dialogs.askName({
          title: `Rename ${from}`,
          label: 'New name',
          value: from,
          ok: 'Rename',
          check: async (v) => {
            const to = withDocumentEnding(v);
            if (to === from) return 'That is the current name.';
            const result = await this.renameNow(doc, to);
            if (result.error) return result.error;
            done = { to, result };
            return null;
          },
        }),
      );
      // A rename that went through counts even if the dialog was closed meanwhile.
      if (!done) return this.focus();
      await this.renamed(doc, done.to, done.result, links);
    });
  }

  /**
   * Renames the open document to `to` without asking (a move in the tree);
   * `keepLinks` offers to update the links to it. Gives why not, or null.
   */
  async renameTo(to, { keepLinks = true } = {}) {
    const doc = this.doc;
    if (!doc) return 'No document is open.';
    const links = keepLinks ? this.links?.prepare(doc.name) : null;
    const result = await this.renameNow(doc, to);
    if (result.error) return result.error;
    await this.renamed(doc, to, result, links);
    return null;
  }

  async renameNow(doc, to) {
    const resume = await this.quiet();
    const result = await this.documents.rename(doc.session, to);
    if (result.error) resume();
    return result;
  }

  // `doc` is `to` on the server now: the old name's saves, watch and
  // messages end here, and `to` opens with the text it was given.
  async renamed(doc, to, result, links) {
    const from = doc.name;
    this.emit('renamed', { from, to });
    doc.close();
    await this.navigate(to, { reuse: { text: result.text, etag: result.etag } });
    if (result.warning || !links) this.ui.toast(result.warning ?? `Renamed to ${to}`);
    else this.links.renamed(from, to, links);
  }

  async delete() {
    const doc = this.doc;
    if (!doc) return;
    await doc.run(async () => {
      const { name } = doc;
      const ok = await doc.until(
        this.ui.dialogs.confirm(
          `Delete ${name}?`,
          `The file "${name}" will be removed from the data directory. You can undo this right after.`,
          'Delete',
        ),
      );
      if (!ok) return this.focus();
      const resume = await doc.until(this.quiet());
      // Deleted, the document is closed (see documents.remove).
      const result = await this.documents.remove(doc);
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
    });
  }
}
