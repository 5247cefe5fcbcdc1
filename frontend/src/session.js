// One open document: what was last loaded or saved, what the editor holds,
// and the saving of the difference. A save never overwrites a change made
// elsewhere (it reads the document first and compares), never sends a
// request when nothing changed, and journals the text before it is sent.
import { compose, makeBaseline, splitEnvelope } from './preserve.js';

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
 * set), `saved` (detail.text reached the server), `replaced` (while the
 * source view is open, `session.source` was replaced, as by taking another
 * version in: the view must show the new text).
 */
export class DocumentSession extends EventTarget {
  /**
   * @param {object} o
   * @param {string} o.name document name
   * @param {string} o.text its text as read from the server
   * @param {{blocks(): object, snapshotBlocks?(): Function, sourceTree(t: string): object, setMarkdown(md: string): void} | null} o.editor
   *   the editor: its Markdown block by block, its parser, and replacing its
   *   text. Null when the document is edited as text only: the source view
   *   is then open for good.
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
    // The editor's Markdown for the loaded text, made when first needed:
    // serializing a large document is slow, and not needed to show it.
    const snapshot = !editor
      ? () => ({ text: '', blocks: [], run: () => '' })
      : editor.snapshotBlocks
        ? editor.snapshotBlocks()
        : ((ser) => () => ser)(editor.blocks());
    let seed;
    this.seedOf = () => (seed ??= snapshot());
    this.savedSerializedText = text;
    this.baseText = text; // the text the baseline is made from
    this.base = null; // built on first need: parsing a large file costs time
    this.inFlight = null;
    this.again = false;
    this.timer = null;
    this.firstPending = 0;
    this.retryDelay = 0;
    this.closed = false;
    if (this.textOnly) this.source = this.sourceAtEnter = text;
  }

  /** The editor's Markdown when the document was last loaded or saved. */
  get savedSerialized() {
    return this.saved === undefined ? this.seedOf().text : this.saved;
  }

  set savedSerialized(value) {
    this.saved = value;
  }

  baseline() {
    if (!this.base) this.base = makeBaseline(this.baseText, this.seedOf(), (t) => this.editor.sourceTree(t));
    return this.base;
  }

  /** Does the slow first-save work ahead of time (call when idle). */
  warm() {
    if (this.source === null) this.baseline();
  }

  /** The file text for what the editor holds now. */
  currentText() {
    if (this.source !== null) return this.source;
    const ser = this.editor.blocks();
    if (ser.text === this.savedSerialized && this.savedSerializedText !== undefined) return this.savedSerializedText;
    return compose(this.baseline(), ser);
  }

  /** Whether leaving the page now would lose something. */
  hasUnsaved() {
    if (this.state === 'conflict' || this.state === 'failed' || this.state === 'offline' || this.state === 'saving') return true;
    if (this.source !== null) return this.source !== this.synced;
    return this.editor.blocks().text !== this.savedSerialized;
  }

  setState(state, error = '') {
    this.state = state;
    this.error = error;
    this.dispatchEvent(new Event('state'));
  }

  /** Called on every change of the document; schedules an autosave. */
  changed() {
    if (this.closed) return;
    if (this.state === 'conflict') return; // stays until the person decides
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
    do {
      this.again = false;
      this.changedDuringSave = false;
      const serialized = this.source === null ? this.editor.blocks().text : null;
      // Unchanged since the server last had it (not, say, since it was deleted there).
      if (serialized !== null && serialized === this.savedSerialized && this.savedSerializedText === this.synced) {
        this.setState('saved');
        continue;
      }
      let text;
      try {
        text = this.currentText();
      } catch (err) {
        // Nothing is written when the editor cannot produce the text.
        this.setState('failed', `The editor could not turn the document into Markdown (${err.message}).`);
        return;
      }
      if (text === this.synced) {
        this.markSaved(serialized, text);
        continue;
      }
      this.setState('saving');
      try {
        await this.journal.journalPut(this.name, text, this.synced).catch(() => {});
        const current = await this.api.readDocument(this.name);
        if (this.closed) return;
        if (current !== this.synced) {
          this.setConflict(text, current);
          return;
        }
        await this.api.writeDocument(this.name, text);
        if (this.closed) return;
        this.synced = text;
        this.retryDelay = 0;
        this.dispatchEvent(new CustomEvent('saved', { detail: { text } }));
        await this.journal.journalDelete(this.name);
        this.markSaved(serialized, text);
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

  markSaved(serialized, text) {
    if (serialized !== null) {
      this.savedSerialized = serialized;
      this.savedSerializedText = text;
    }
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
    this.markConflict(theirs);
    return 'conflict';
  }

  /** The document is `theirs` elsewhere (null: deleted): the person decides. */
  markConflict(theirs) {
    this.setConflict(this.currentText(), theirs);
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

  /** Conflict (or another tab's save): drop my changes and show their text. */
  takeTheirs(theirs = this.conflict?.theirs) {
    this.conflict = null;
    clearTimeout(this.timer);
    this.timer = null;
    this.firstPending = 0;
    this.replaceText(theirs ?? '', theirs);
    this.journal.journalDelete(this.name);
    this.setState('saved');
  }

  /**
   * Puts `text` in the editor as the new base of the document. `synced` is
   * what the server is known to hold (unchanged when omitted).
   */
  replaceText(text, synced = this.synced) {
    this.synced = synced;
    this.baseText = text;
    this.base = null;
    if (!this.textOnly) {
      this.editor.setMarkdown(splitEnvelope(text).body);
      const ser = this.editor.blocks();
      this.seedOf = () => ser;
      if (text === synced) {
        this.savedSerialized = ser.text;
        this.savedSerializedText = text;
      } else {
        // Not on the server yet: the next save compares the composed text.
        this.savedSerialized = null;
        this.savedSerializedText = undefined;
      }
    }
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

  close() {
    this.closed = true;
    clearTimeout(this.timer);
  }
}
