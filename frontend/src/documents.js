// The operations on whole documents: open, create, rename, delete and its
// undo, and what to offer from the crash journal. No page here: each
// operation gives a result with the sentence to show when it did not work.
import { nameProblem } from './names.js';
import { STATE_TEXT } from './session.js';

/**
 * @param {object} o
 * @param {{readDocument, createDocument, deleteDocument}} o.api the server's document operations
 * @param {{journalGet, journalDelete}} o.journal the crash journal
 * @param {{recentNames, rememberName, forgetName}} o.recent the names this browser opened
 */
export function createDocuments({ api, journal, recent }) {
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
        return { error: err.message };
      }
      if (text === null) return { missing: true, error: `There is no document named "${name}".` };
      return { text };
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
     * What the journal holds for `name`, just opened with `text`: null when
     * nothing (an entry equal to the text is dropped), else {text, base,
     * time, changedSince}, `changedSince` when the file changed after the
     * entry was made.
     */
    async recoveryOffer(name, text) {
      const entry = await journal.journalGet(name);
      if (!entry) return null;
      if (entry.text === text) {
        await journal.journalDelete(name);
        return null;
      }
      return { text: entry.text, base: entry.base, time: entry.time, changedSince: entry.base !== text };
    },

    /** The person chose not to restore the offer for `name`. */
    discardOffer(name) {
      return journal.journalDelete(name);
    },

    /**
     * Puts an offer's text into the session and saves it. With the file
     * changed since, the save compares against the entry's base, so it goes
     * through the conflict choice instead of overwriting the newer file.
     */
    restoreOffer(session, offer) {
      if (offer.changedSince) session.replaceText(offer.text, offer.base);
      else session.replaceText(offer.text);
      session.changed();
      return session.save();
    },
  };
  return ops;
}
