// One open document: what was last loaded or saved, what the editor holds,
// and the saving of the difference. A save never overwrites a change made
// elsewhere (it reads the document first and compares), never sends a
// request when nothing changed, and journals the text before it is sent.
import { mergeTexts } from './merge.js';

/**
 * States, in `session.state`, and the words the status line gives them:
 *   saved     the server has what the editor shows
 *   unsaved   there are changes not yet sent
 *   saving    a save is under way
 *   offline   the server could not be reached; the changes wait in the journal
 *   failed    the server refused the save; `session.error` says why
 *   conflict  the document changed elsewhere; `session.conflict` = {mine, theirs}
 */
export const STATE_TEXT = {
  saved: 'Saved',
  unsaved: 'Unsaved changes',
  saving: 'Saving…',
  offline: 'Offline: changes kept in this browser, retrying',
  failed: 'Not saved',
  conflict: 'Changed elsewhere: not saved',
};

/**
 * Events: `state` (session.state changed), `conflict` (session.conflict is
 * set), `merged` (another version, detail.theirs, changed other lines than
 * this one: both changes are in the editor now, to be saved), `saved`
 * (detail.text reached the server), `replaced` (while the source view is
 * open, `session.source` was replaced, as by taking another version in: the
 * view must show the new text).
 *
 * A conflict merges on its own when the two sides changed different lines,
 * three-way from `synced`, the text both were made from.
 */
export class DocumentSession extends EventTarget {
  /**
   * @param {object} o
   * @param {string} o.name document name
   * @param {string} o.text its text as read from the server
   * @param {{text(): string, setText(text: string, o?: object): void, base(): object, loading: boolean, loaded: Promise} | null} o.editor
   *   the editor, which holds the file's text and edits it in place: text()
   *   gives it as it is now, setText() replaces it, base() is what was given
   *   with the text shown (undo and redo bring it back). Null when the
   *   document is edited as text only: the source view is then open for good.
   * @param {{readDocument, writeDocument}} o.api
   * @param {{journalPut, journalDelete}} o.journal
   */
  constructor({ name, text, editor, api, journal, autosaveDelay = 1000, maxDelay = 8000 }) {
    super();
    this.name = name;
    this.editor = editor;
    this.textOnly = !editor;
    this.api = api;
    this.journal = journal;
    this.autosaveDelay = autosaveDelay;
    this.maxDelay = maxDelay;
    this.state = 'saved';
    this.error = '';
    this.conflict = null;
    this.synced = text; // the server's text as last read or written; null = no document
    this.source = null; // the file text while the source view is open
    this.baseText = text; // the text last put in the editor
    this.inFlight = null;
    this.again = false;
    this.timer = null;
    this.firstPending = 0;
    this.retryDelay = 0;
    this.closed = false;
    this.shownBase = editor ? editor.base() : null;
    if (this.textOnly) this.source = this.sourceAtEnter = text;
  }

  /** Does the slow first-save work ahead of time (call when idle): none is left. */
  warm() {}

  /** The file text for what the editor holds now. */
  currentText() {
    if (this.source !== null) return this.source;
    this.follow();
    return this.editor.text();
  }

  /** Whether leaving the page now would lose something. */
  hasUnsaved() {
    if (this.state === 'conflict' || this.state === 'failed' || this.state === 'offline' || this.state === 'saving') return true;
    if (this.source !== null) return this.source !== this.synced;
    if (this.editor.loading && this.state === 'saved') return false; // nothing typed since it opened
    return this.currentText() !== this.synced;
  }

  setState(state, error = '') {
    this.state = state;
    this.error = error;
    this.dispatchEvent(new Event('state'));
  }

  /** Called on every change of the document; schedules an autosave. */
  changed() {
    if (this.closed) return;
    if (this.state === 'conflict') {
      // Nothing is saved until the person decides, but what they type
      // meanwhile is journalled.
      clearTimeout(this.journalTimer);
      this.journalTimer = setTimeout(() => !this.closed && this.journalNow(), this.autosaveDelay);
      return;
    }
    if (this.state === 'saved') this.setState('unsaved');
    if (this.inFlight) this.changedDuringSave = true;
    const now = Date.now();
    if (!this.firstPending) this.firstPending = now;
    clearTimeout(this.timer);
    const wait = Math.max(0, Math.min(this.autosaveDelay, this.firstPending + this.maxDelay - now));
    this.timer = setTimeout(() => this.save(), wait);
  }

  /** Saves at the person's request: also retries at once after a failure or while offline. */
  saveNow() {
    if (this.state === 'failed' || this.state === 'offline') this.setState('unsaved');
    return this.save();
  }

  /** Journals what the view holds now, for a page that may be closing for good. */
  journalNow() {
    try {
      this.journal.journalPut(this.name, this.currentText(), this.synced);
    } catch {
      // the journal is a second line of defence only
    }
  }

  /** Saves now (Ctrl+S, the autosave timer, a retry). Resolves when done. */
  save() {
    clearTimeout(this.timer);
    this.timer = null;
    this.firstPending = 0;
    if (this.closed || this.state === 'conflict') return Promise.resolve();
    if (this.inFlight) {
      this.again = true;
      return this.inFlight;
    }
    this.inFlight = this.run().finally(() => {
      this.inFlight = null;
    });
    return this.inFlight;
  }

  async run() {
    // A document still being put in the editor is saved whole, once it is
    // in; with nothing typed yet there is nothing to save.
    if (this.editor?.loading) {
      if (this.state === 'saved') return;
      await this.editor.loaded;
      if (this.closed) return;
    }
    do {
      this.again = false;
      this.changedDuringSave = false;
      let text;
      try {
        text = this.currentText();
      } catch (err) {
        // Nothing is written when the editor cannot produce the text.
        this.setState('failed', `The editor could not turn the document into Markdown (${err.message}).`);
        return;
      }
      if (text === this.synced) {
        this.markSaved();
        continue;
      }
      this.setState('saving');
      try {
        await this.journal.journalPut(this.name, text, this.synced).catch(() => {});
        const current = await this.api.readDocument(this.name);
        if (this.closed) return;
        if (current !== this.synced) {
          if (this.mergeIn(current)) {
            this.again = true;
            continue;
          }
          this.setConflict(this.currentText(), current);
          return;
        }
        await this.api.writeDocument(this.name, text);
        if (this.closed) return;
        this.synced = text;
        this.retryDelay = 0;
        this.dispatchEvent(new CustomEvent('saved', { detail: { text } }));
        await this.journal.journalDelete(this.name);
        this.markSaved();
      } catch (err) {
        if (this.closed) return;
        if (err.offline) {
          this.setState('offline', err.message);
          this.retryDelay = Math.min(30000, this.retryDelay ? this.retryDelay * 2 : 2000);
          clearTimeout(this.timer);
          this.timer = setTimeout(() => this.save(), this.retryDelay);
        } else {
          this.setState('failed', err.message);
        }
        return;
      }
    } while (this.again);
  }

  markSaved() {
    if (this.changedDuringSave || this.timer) {
      this.setState('unsaved');
    } else {
      this.setState('saved');
      this.journal.journalDelete(this.name);
    }
  }

  /**
   * Another version of the document became known (a save in another tab, a
   * change on disk): `theirs` is its text, null when it was deleted. With
   * nothing unsaved here it is taken into the view ("taken"); otherwise the
   * session goes into conflict ("conflict"). "same" when it is what the
   * session last read or wrote.
   */
  acceptRemoteSave(theirs) {
    if (theirs === this.synced) return 'same';
    if (theirs !== null && !this.hasUnsaved()) {
      this.takeTheirs(theirs);
      return 'taken';
    }
    return this.markConflict(theirs);
  }

  /**
   * The document is `theirs` elsewhere (null: deleted). Merged into the
   * editor and saved when the two changed different lines ("merged");
   * otherwise the person decides ("conflict").
   */
  markConflict(theirs) {
    if (this.state !== 'conflict' && this.mergeIn(theirs)) {
      this.changed();
      return 'merged';
    }
    this.setConflict(this.currentText(), theirs);
    return 'conflict';
  }

  /**
   * Puts the changes of `theirs` since `synced` into the editor beside this
   * side's own, when they touch other lines; `theirs` becomes what the
   * server is known to hold. False (nothing done) when they overlap.
   */
  mergeIn(theirs) {
    if (theirs === null || this.synced === null) return false;
    const mine = this.currentText();
    const merged = mergeTexts(this.synced, mine, theirs);
    if (merged === null) return false;
    this.conflict = null;
    this.replaceText(merged, theirs);
    if (merged !== theirs) this.setState('unsaved');
    this.dispatchEvent(new CustomEvent('merged', { detail: { theirs } }));
    return true;
  }

  setConflict(mine, theirs) {
    this.conflict = { mine, theirs };
    this.setState('conflict');
    this.dispatchEvent(new Event('conflict'));
  }

  /** Conflict: write my text over theirs. */
  keepMine() {
    if (!this.conflict) return Promise.resolve();
    this.synced = this.conflict.theirs;
    this.conflict = null;
    this.setState('unsaved');
    return this.save();
  }

  /**
   * Conflict (or another tab's save): show their text instead of mine.
   * `undoable`: the person chose it, and undo in the editor brings mine
   * back, in conflict with theirs again rather than saved over it.
   */
  takeTheirs(theirs = this.conflict?.theirs, { undoable = false } = {}) {
    this.conflict = null;
    clearTimeout(this.timer);
    this.timer = null;
    this.firstPending = 0;
    this.replaceText(theirs ?? '', theirs, { undoable, pin: true });
    this.journal.journalDelete(this.name);
    this.setState('saved');
  }

  /**
   * Undoes taking theirs: the editor gets `mine` back (as a step of its
   * undo history), in conflict with what the server holds, for the person
   * to decide again.
   */
  backToConflict(mine) {
    const theirs = this.synced;
    clearTimeout(this.timer);
    this.timer = null;
    this.firstPending = 0;
    this.replaceText(mine, theirs, { undoable: true, pin: true });
    this.setConflict(mine, theirs);
  }

  /**
   * Undoes keeping mine: `theirs` goes back to the server where this
   * session's text replaced it, and the session is in conflict with it
   * again. When the document changed once more since, nothing is written
   * and the conflict is with that text. Rejects (with the state as it was)
   * when the server cannot be read or written.
   */
  async putBackTheirs(theirs) {
    await this.inFlight;
    const state = this.state;
    clearTimeout(this.timer);
    this.timer = null;
    this.setConflict(this.currentText(), theirs); // no save runs meanwhile
    try {
      const current = await this.api.readDocument(this.name);
      if (this.closed) return;
      if (current === this.synced && theirs !== null) {
        await this.api.writeDocument(this.name, theirs);
        this.synced = theirs;
        this.dispatchEvent(new CustomEvent('saved', { detail: { text: theirs } }));
      } else {
        this.setConflict(this.conflict.mine, current);
      }
    } catch (err) {
      this.conflict = null;
      this.setState(state === 'conflict' ? 'unsaved' : state);
      this.changed();
      throw err;
    }
  }

  /**
   * Puts `text` in the editor as the new base of the document. `synced` is
   * what the server is known to hold (unchanged when omitted).
   *
   * `undoable` makes the replacement a step of the editor's undo history:
   * undoing it brings the text before back with its own base, so that its
   * untouched blocks keep their bytes. With `pin`, each of the two texts
   * also keeps the server text it was made from: undo to the text before
   * then compares the next save with that text, so it merges or asks
   * instead of writing over what replaced it.
   */
  replaceText(text, synced = this.synced, { undoable = false, pin = false } = {}) {
    if (!this.textOnly) {
      // The base goes into the editor with the text: undo or redo across
      // the replacement brings the server text each side was made from.
      this.editor.setText(text, { addToHistory: undoable, base: { synced, pin }, before: { synced: this.synced, pin } });
      this.shownBase = this.editor.base();
    }
    this.synced = synced;
    this.baseText = text;
    if (this.source !== null) {
      this.source = text;
      this.dispatchEvent(new Event('replaced'));
    }
  }

  // Undo or redo brought back the text of another replacement: its server
  // text comes with it when it was pinned.
  follow() {
    const base = this.editor.base();
    if (base === this.shownBase) return;
    this.shownBase = base;
    if (base?.pin) this.synced = base.synced;
  }

  /** Opens the source view: gives the file text to show. */
  enterSource() {
    const text = this.currentText();
    this.source = text;
    this.sourceAtEnter = text;
    return text;
  }

  /** The source view's text changed. */
  setSource(text) {
    this.source = text;
    this.changed();
  }

  /** Closes the source view, taking its text into the editor if it changed. */
  leaveSource() {
    if (this.textOnly) return;
    const text = this.source;
    this.source = null;
    if (text !== null && text !== this.sourceAtEnter) this.replaceText(text);
  }

  close() {
    this.closed = true;
    clearTimeout(this.timer);
    clearTimeout(this.journalTimer);
  }
}
