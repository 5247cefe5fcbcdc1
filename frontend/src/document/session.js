// One open document: what was last loaded or saved, what the editor holds,
// and the saving of the difference. A save never overwrites a change made
// elsewhere: it is written on condition that the server still holds the
// version it was made from (the tag last read or written), and a server
// holding another one answers 412 with nothing written; that version is
// then merged in or put to the person. A save never sends a request when
// nothing changed, and journals the text before it is sent.
import { ApiError } from '../server/api.js';
import { mergeTexts } from './merge.js';

/**
 * States, in `session.state`, and the words the status line gives them:
 *   saved     the server has what the editor shows
 *   unsaved   there are changes not yet sent
 *   saving    a save is under way
 *   offline   the server could not be reached; the changes wait in the journal
 *   failed    the server refused the save; `session.error` says why
 *   conflict  the document changed elsewhere; `session.conflict` = {mine, theirs, etag}
 *             (etag: the server's tag of theirs, when known)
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
 * (detail.text reached the server; detail.etag its tag, when the server
 * gave one), `replaced` (while the source view is
 * open, `session.source` was replaced, as by taking another version in: the
 * view must show the new text).
 *
 * A conflict merges on its own when the two sides changed different lines,
 * three-way from `synced`, the text both were made from.
 *
 * `etag` is the server's tag of `synced`, null when unknown (a server that
 * tags nothing, or an answer without one): a save is then written after
 * reading the document and comparing, as well as can be done without one.
 */
export class DocumentSession extends EventTarget {
  /**
   * @param {object} o
   * @param {string} o.name document name
   * @param {string} o.text its text as read from the server
   * @param {string|null} [o.etag] the server's tag of that text
   * @param {{text(): string, setText(text: string, o?: {addToHistory: boolean}): void, forgetHistory(): void, loading: boolean, loaded: Promise} | null} o.editor
   *   the editor, which holds the file's text and edits it in place: text()
   *   gives it as it is now, setText() replaces it (as a step undo takes
   *   back, with addToHistory), forgetHistory() starts its undo afresh. Null
   *   when the document is edited as text only: the source view is then
   *   open for good.
   * @param {{readVersion, writeDocument}} o.api
   * @param {{journalPut, journalDelete}} o.journal
   * @param {AbortSignal} [o.signal] fires when the document is closed: no save starts after
   *   it, a read under way is cancelled, and a write under way is let finish (cancelling it
   *   could leave the server with it or without it, unknown which) with its answer dropped
   */
  constructor({ name, text, etag = null, editor, api, journal, signal = new AbortController().signal, autosaveDelay = 1000, maxDelay = 8000 }) {
    super();
    this.signal = signal;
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
    this.etag = etag; // the server's tag of `synced`, null when unknown
    this.source = null; // the file text while the source view is open
    this.baseText = text; // the text last put in the editor
    this.inFlight = null;
    this.again = false;
    this.timer = null;
    this.firstPending = 0;
    this.retryDelay = 0;
    if (this.textOnly) this.source = this.sourceAtEnter = text;
    signal.addEventListener(
      'abort',
      () => {
        clearTimeout(this.timer);
        clearTimeout(this.journalTimer);
      },
      { once: true },
    );
  }

  /** Whether the document was closed: nothing is saved or taken in any more. */
  get closed() {
    return this.signal.aborted;
  }

  /** The file text for what the editor holds now. */
  currentText() {
    return this.source !== null ? this.source : this.editor.text();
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
      let written;
      try {
        await this.journal.journalPut(this.name, text, this.synced).catch(() => {});
        if (this.closed) return;
        written = await this.write(text);
      } catch (err) {
        if (this.closed) return;
        if (err.offline || Number.isFinite(err.retryAfter)) {
          // Away or too busy for now: sent again by itself, no sooner than
          // a busy server asked.
          this.retryDelay = Math.min(30000, this.retryDelay ? this.retryDelay * 2 : 2000);
          const delay = Math.max(this.retryDelay, (err.retryAfter ?? 0) * 1000);
          if (err.offline) this.setState('offline', err.message);
          else this.setState('failed', `${err.message} It is sent again in ${Math.ceil(delay / 1000)} s.`);
          clearTimeout(this.timer);
          this.timer = setTimeout(() => this.save(), delay);
        } else {
          this.setState('failed', err.message);
        }
        return;
      }
      if (this.closed || written === 'conflict') return;
      if (written === 'again') {
        this.again = true;
        continue;
      }
      this.synced = text;
      this.etag = written.etag;
      this.retryDelay = 0;
      this.dispatchEvent(new CustomEvent('saved', { detail: { text, etag: this.etag } }));
      await this.journal.journalDelete(this.name);
      this.markSaved();
    } while (this.again);
  }

  /**
   * Writes `text` over the version this side was made from (`synced`, with
   * its tag), and over nothing else: gives {etag} once written; "again"
   * when the server held another version, which is merged in now, to be
   * saved; "conflict" when that version changed the same lines and the
   * person has to choose; "closed".
   */
  async write(text) {
    if (this.etag === null) {
      // No tag for the text this side was made from: compare with what the
      // server holds just before writing (a server without tags leaves a
      // moment in between; one with tags gives the tag to write on).
      const current = await this.api.readVersion(this.name, { signal: this.signal });
      if (this.closed) return 'closed';
      if ((current?.text ?? null) !== this.synced) return this.meet(current);
      this.etag = current?.etag ?? null;
    }
    const sent = this.etag;
    try {
      return await this.api.writeDocument(this.name, text, this.synced === null ? { create: true } : { ifMatch: sent });
    } catch (err) {
      if (err.status !== 412) throw err;
    }
    // Another version is there since: which one.
    if (this.closed) return 'closed';
    const current = await this.api.readVersion(this.name, { signal: this.signal });
    if (this.closed) return 'closed';
    if ((current?.text ?? null) === this.synced && (current?.etag ?? null) === sent) {
      throw new ApiError(`The server refused to save "${this.name}" on condition of the version it holds, so nothing was written.`, { status: 412 });
    }
    return this.meet(current);
  }

  /**
   * The server holds `current` ({text, etag}, or null: no document) where
   * this side expected `synced`: the same text under a tag learned now is
   * written on that tag ("again"); changes on other lines are merged in
   * ("again"); otherwise "conflict".
   */
  meet(current) {
    const theirs = current?.text ?? null;
    const etag = current?.etag ?? null;
    if (theirs === this.synced) {
      this.etag = etag;
      return 'again';
    }
    if (this.mergeIn(theirs, etag)) return 'again';
    this.setConflict(this.currentText(), theirs, etag);
    return 'conflict';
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
   * change on disk): `theirs` is its text, null when it was deleted, and
   * `etag` its tag when known. With nothing unsaved here it is taken into
   * the view ("taken"); otherwise it is merged in or the session goes into
   * conflict (see markConflict). "same" when it is what the session last
   * read or wrote.
   */
  acceptRemoteSave(theirs, etag = null) {
    if (theirs === this.synced) {
      if (etag !== null) this.etag = etag;
      return 'same';
    }
    if (theirs !== null && !this.hasUnsaved()) {
      this.takeTheirs(theirs, etag);
      return 'taken';
    }
    return this.markConflict(theirs, etag);
  }

  /**
   * The document is `theirs` elsewhere (null: deleted; `etag` its tag).
   * Merged into the editor and saved when the two changed different lines
   * ("merged"); otherwise the person decides ("conflict").
   */
  markConflict(theirs, etag = null) {
    if (this.state !== 'conflict' && this.mergeIn(theirs, etag)) {
      this.changed();
      return 'merged';
    }
    this.setConflict(this.currentText(), theirs, etag);
    return 'conflict';
  }

  /**
   * Puts the changes of `theirs` since `synced` into the editor beside this
   * side's own, when they touch other lines; `theirs` (tag `etag`) becomes
   * what the server is known to hold. False (nothing done) when they overlap.
   */
  mergeIn(theirs, etag = null) {
    if (theirs === null || this.synced === null) return false;
    const mine = this.currentText();
    const merged = mergeTexts(this.synced, mine, theirs);
    if (merged === null) return false;
    this.conflict = null;
    this.replaceText(merged, theirs);
    this.etag = etag;
    if (merged !== theirs) this.setState('unsaved');
    this.dispatchEvent(new CustomEvent('merged', { detail: { theirs } }));
    return true;
  }

  setConflict(mine, theirs, etag = null) {
    this.conflict = { mine, theirs, etag };
    this.setState('conflict');
    this.dispatchEvent(new Event('conflict'));
  }

  /**
   * Conflict: write my text over theirs, and over nothing newer (a version
   * saved meanwhile is met as any other: merged, or asked about again).
   */
  keepMine() {
    if (!this.conflict) return Promise.resolve();
    this.synced = this.conflict.theirs;
    this.etag = this.conflict.etag;
    this.conflict = null;
    this.setState('unsaved');
    return this.save();
  }

  /**
   * Conflict (or another version with nothing unsaved here): show their
   * text (tag `etag`) instead of mine. `decided`: the person chose it; it is
   * then no edit that undo takes back (undo in the editor starts from it,
   * and the choice is undone with backToConflict).
   */
  takeTheirs(theirs = this.conflict?.theirs, etag = this.conflict?.etag ?? null, { decided = false } = {}) {
    this.conflict = null;
    clearTimeout(this.timer);
    this.timer = null;
    this.firstPending = 0;
    this.replaceText(theirs ?? '', theirs);
    this.etag = etag;
    if (decided) this.forgetUndo();
    this.journal.journalDelete(this.name);
    this.setState('saved');
  }

  /**
   * Undoes taking theirs: the editor gets `mine` back, in conflict with what
   * the server holds, for the person to decide again.
   */
  backToConflict(mine) {
    clearTimeout(this.timer);
    this.timer = null;
    this.firstPending = 0;
    this.replaceText(mine);
    this.forgetUndo();
    this.setConflict(mine, this.synced, this.etag);
  }

  // What the editor did before cannot be undone into a version the person
  // chose instead: its undo history starts again here.
  forgetUndo() {
    if (!this.textOnly) this.editor.forgetHistory();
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
    const { mine } = this.conflict;
    const changed = (current) => this.setConflict(mine, current?.text ?? null, current?.etag ?? null);
    try {
      if (this.etag === null) {
        // No tag to write on: compare first (see write).
        const current = await this.api.readVersion(this.name, { signal: this.signal });
        if (this.closed) return;
        if ((current?.text ?? null) !== this.synced) return changed(current);
        this.etag = current?.etag ?? null;
      }
      let written = null;
      try {
        written = await this.api.writeDocument(this.name, theirs, { ifMatch: this.etag });
      } catch (err) {
        if (err.status !== 412) throw err;
      }
      if (this.closed) return;
      if (!written) {
        const current = await this.api.readVersion(this.name, { signal: this.signal });
        if (!this.closed) changed(current);
        return;
      }
      this.synced = theirs;
      this.etag = written.etag;
      this.conflict.etag = written.etag;
      this.dispatchEvent(new CustomEvent('saved', { detail: { text: theirs, etag: written.etag } }));
    } catch (err) {
      if (this.closed) return;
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
   * undoing it brings the text before back, byte for byte. Without it, the
   * undo steps of the editor's own on other lines than it changed stay.
   */
  replaceText(text, synced = this.synced, { undoable = false } = {}) {
    this.synced = synced;
    this.baseText = text;
    if (!this.textOnly) this.editor.setText(text, { addToHistory: undoable });
    if (this.source !== null) {
      this.source = text;
      this.dispatchEvent(new Event('replaced'));
    }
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
}
