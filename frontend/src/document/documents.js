// The operations on whole documents: open, create, rename, delete and its
// undo, the copies that keep the side not chosen in a conflict, and what to
// offer from the crash journal. No page here: each operation gives a result
// with the sentence to show when it did not work.
import { conflictCopyName, nameProblem } from './names.js';
import { STATE_TEXT } from './session.js';

// Copies of one document in one second, before the names are taken as used up.
const MAX_COPIES = 1000;

/**
 * What restoring a journal `offer` ({text, base}) means for a document whose
 * editor holds `current` and whose server holds `disk` (null: none):
 *   "same"     the editor holds the offer's text already
 *   "restore"  nothing changed since the offer's base: its text can go in
 *   "compare"  the document changed since (in the editor or on disk): the
 *              person sees both, so that nothing newer is overwritten
 */
export function restoreDecision(offer, current, disk) {
  if (offer.text === current) return 'same';
  if (current === offer.base && disk === offer.base) return 'restore';
  return 'compare';
}

/**
 * @param {object} o
 * @param {{readDocument, createDocument, deleteDocument}} o.api the server's document operations
 * @param {{journalGet, journalDelete, offerPut, offersOf, offerDelete}} o.journal the crash journal
 * @param {{recentNames, rememberName, forgetName}} o.recent the names this browser opened
 * @param {() => Date} [o.now] the local time, for the names of copies
 */
export function createDocuments({ api, journal, recent, now = () => new Date() }) {
  const exists = async (name) => (await api.readDocument(name)) !== null;

  /** Why `name` cannot be taken for a new document, or null when it is free. */
  async function checkFree(name) {
    const problem = nameProblem(name);
    if (problem) return problem;
    try {
      if (await exists(name)) return `"${name}" already exists. Choose another name.`;
    } catch (err) {
      return err.message;
    }
    return null;
  }

  const ops = {
    checkFree,

    /**
     * The text of `name`: {text}, {missing: true, error} when there is no
     * such document, or {error}. `first()`, when given, may supply the text
     * already read (undefined when it has none).
     */
    async open(name, { first } = {}) {
      const problem = nameProblem(name);
      if (problem) return { error: `Cannot open "${name}": ${problem}` };
      let text;
      try {
        if (first) text = await first();
        if (text === undefined) text = await api.readDocument(name);
      } catch (err) {
        return { error: err.message, offline: !!err.offline };
      }
      if (text === null) return { missing: true, error: `There is no document named "${name}".` };
      return { text };
    },

    /**
     * The unsaved text this browser holds for `name`, to show while the
     * server cannot be reached: {text, base} (base: the server's text it was
     * made from), or null.
     */
    async unsavedCopy(name) {
      const entry = await journal.journalGet(name);
      return entry ? { text: entry.text, base: entry.base } : null;
    },

    /** The document is on screen now. */
    opened(name) {
      recent.rememberName(name);
    },

    /** The names this browser opened, newest first. */
    recentNames() {
      return recent.recentNames();
    },

    /** Why `name` cannot be opened, or null when it is there to open. */
    async checkOpenable(name) {
      const problem = nameProblem(name);
      if (problem) return problem;
      try {
        if (!(await exists(name))) return `There is no document named "${name}". Use New to create it.`;
      } catch (err) {
        return err.message;
      }
      return null;
    },

    /** Creates an empty document `name`; gives why not, or null once it exists. */
    async create(name) {
      const problem = await checkFree(name);
      if (problem) return problem;
      try {
        await api.createDocument(name, '');
      } catch (err) {
        return err.message;
      }
      return null;
    },

    /** Creates `name` empty unless it appeared meanwhile; gives why not, or null. */
    async createMissing(name) {
      try {
        if (!(await exists(name))) await api.createDocument(name, '');
      } catch (err) {
        return err.message;
      }
      return null;
    },

    /**
     * Moves the session's document to `to`: saves it first, creates `to`
     * with its text (never over another document), then removes the old
     * name. {error} when nothing was moved; {text, warning?} once `to`
     * holds the text, `warning` naming an old document that could not be
     * removed (both names then exist).
     */
    async rename(session, to) {
      const from = session.name;
      await session.save();
      if (session.state === 'conflict' || session.state === 'failed' || session.state === 'offline') {
        return { error: `Not renamed: save "${from}" first (${STATE_TEXT[session.state].toLowerCase()}).` };
      }
      const text = session.currentText();
      const taken = await checkFree(to);
      if (taken) return { error: `Not renamed: ${taken}` };
      try {
        await api.createDocument(to, text);
      } catch (err) {
        return { error: `Not renamed: ${err.message}` };
      }
      let warning;
      try {
        await api.deleteDocument(from);
      } catch (err) {
        warning = `"${to}" was created, but "${from}" could not be removed: ${err.message}`;
      }
      journal.journalDelete(from);
      recent.forgetName(from);
      recent.rememberName(to);
      return { text, warning };
    },

    /**
     * Deletes the session's document and closes the session, so that no
     * save brings it back. {error} when it is still there; otherwise
     * {undo()}, which creates it again with the text it had.
     */
    async remove(session) {
      const { name } = session;
      const text = session.currentText();
      try {
        await api.deleteDocument(name);
      } catch (err) {
        return { error: `Not deleted: ${err.message}` };
      }
      session.close();
      await journal.journalDelete(name);
      recent.forgetName(name);
      return { undo: () => ops.restore(name, text) };
    },

    /** Creates `name` with `text` again unless it exists; {error} or {}. */
    async restore(name, text) {
      try {
        if (await exists(name)) return { error: `"${name}" exists again, so it was not replaced.` };
        await api.createDocument(name, text);
      } catch (err) {
        return { error: `Could not bring back "${name}": ${err.message}` };
      }
      return {};
    },

    /**
     * The oldest unsaved text of `name` not yet restored or discarded, with
     * `name` just opened with `text`: {text, base, time, changedSince} or
     * null. A journal entry left by an earlier visit becomes an offer here
     * (an entry equal to the text is dropped), and offers stay until the
     * person decides, whatever this visit journals meanwhile.
     * `changedSince`: the file changed after the entry was made. Without
     * `fromJournal` only the offers are looked at (the journal entry is the
     * open session's own).
     */
    async recoveryOffer(name, text, { fromJournal = true } = {}) {
      const entry = fromJournal ? await journal.journalGet(name) : null;
      if (entry) {
        if (entry.text !== text) await journal.offerPut({ name, text: entry.text, base: entry.base, time: entry.time });
        await journal.journalDelete(name);
      }
      const offers = (await journal.offersOf(name)).filter((o) => o.text !== text);
      if (offers.length === 0) return null;
      const [o] = offers;
      return { text: o.text, base: o.base, time: o.time, changedSince: o.base !== text };
    },

    /** The person chose not to restore `offer` of `name`. */
    discardOffer(name, offer) {
      return journal.offerDelete(name, offer.time);
    },

    /**
     * Puts an offer's text into the session and saves it, when nothing
     * changed since the text it was made from (see restoreDecision). The
     * editor's undo takes it back. Gives the decision; with "compare"
     * nothing is done and the caller shows both: {decision, current}.
     */
    async restoreOffer(session, offer) {
      const current = session.currentText();
      let disk = session.synced;
      try {
        disk = await api.readDocument(session.name);
      } catch {
        // Offline: the save compares with the server before writing anyway.
      }
      const decision = restoreDecision(offer, current, disk);
      if (decision === 'compare') return { decision, current };
      await journal.offerDelete(session.name, offer.time);
      if (decision === 'restore') {
        session.replaceText(offer.text, session.synced, { undoable: true });
        session.changed();
        await session.save();
      }
      return { decision };
    },

    /**
     * Keeps `text` as a new document beside `name`, named for the local time
     * now (see conflictCopyName), never over an existing document: a name
     * is created only after the server said it has no such document. (A
     * document made elsewhere between that answer and the creation would be
     * replaced: the API has no create-only request.) {name} or {error}.
     */
    async keepCopy(name, text) {
      const when = now();
      try {
        for (let n = 1; n <= MAX_COPIES; n++) {
          const copy = conflictCopyName(name, when, n);
          const problem = nameProblem(copy);
          if (problem) return { error: `No copy of "${name}" could be named: ${problem}` };
          if ((await api.readDocument(copy)) !== null) continue;
          await api.createDocument(copy, text);
          return { name: copy };
        }
      } catch (err) {
        return { error: `No copy was kept: ${err.message}` };
      }
      return { error: `No copy was kept: every name for a copy of "${name}" made now is taken.` };
    },

    /** Removes the copy `name` made by keepCopy if it still holds `text`; gives whether it did. */
    async dropCopy(name, text) {
      try {
        if ((await api.readDocument(name)) !== text) return false;
        await api.deleteDocument(name);
        return true;
      } catch {
        return false;
      }
    },
  };
  return ops;
}
