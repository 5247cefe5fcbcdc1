// The operations on whole documents: open, create, rename, delete and its
// undo, the copies that keep the side not chosen in a conflict, and what to
// offer from the crash journal. No page here: each operation gives a result
// with the sentence to show when it did not work.
//
// Nothing is written over a document this editor has not seen: a new
// document is created on condition that the name is free (If-None-Match: *),
// and a delete or a replacement names the version it means (If-Match). A
// server that tags no documents ignores those conditions, so there a name
// is also checked before it is taken.
import { mergeTexts } from './merge.js';
import { conflictCopyName, nameProblem } from './names.js';
import { STATE_TEXT } from './session.js';
import { ApiError } from '../server/api.js';

// Copies of one document in one second, before the names are taken as used up.
const MAX_COPIES = 1000;

/**
 * What restoring a journal `offer` ({text, base}) means for a document whose
 * editor holds `current`:
 *   {decision: "same"}             the editor holds the offer's text already
 *   {decision: "restore", text}    nothing changed since the offer's base: its text goes in
 *   {decision: "merge", text}      the document changed since on other lines than the
 *                                  offer: both changes, merged three-way from its base
 *   {decision: "compare"}          they changed the same lines: the person sees both
 * A change on disk that the editor has not seen yet is met by the save that
 * follows, as any other (merged, or put to the person).
 */
export function restoreDecision(offer, current) {
  if (offer.text === current) return { decision: 'same' };
  if (current === offer.base) return { decision: 'restore', text: offer.text };
  const merged = offer.base === null ? null : mergeTexts(offer.base, offer.text, current);
  return merged === null ? { decision: 'compare' } : { decision: 'merge', text: merged };
}

/** A name taken where a new document was to be made. */
const taken = (name) => new ApiError(`"${name}" already exists.`, { status: 412 });

const refusedByCondition = (err) => err?.status === 412;

/**
 * @param {object} o
 * @param {{tags, readVersion, readDocument, createDocument, deleteDocument}} o.api the
 *   server's document operations (see createDocumentApi)
 * @param {{journalGet, journalDelete, offerPut, offersOf, offerDelete}} o.journal the crash journal
 * @param {{recentNames, rememberName, forgetName}} o.recent the names this browser opened
 * @param {() => Date} [o.now] the local time, for the names of copies
 */
export function createDocuments({ api, journal, recent, now = () => new Date() }) {
  const exists = async (name) => (await api.readDocument(name)) !== null;

  /**
   * Creates `name` holding `text` where there is no such document: {etag};
   * a name taken throws a 412 ApiError, nothing written.
   */
  async function createNew(name, text) {
    if (!api.tags && (await exists(name))) throw taken(name);
    return api.createDocument(name, text, { create: true });
  }

  /**
   * The tag of the version the session was made from, to delete or replace
   * it on: its own, or (unknown) read now, when the server still holds that
   * text. Null: the server holds another text (or it tags nothing, with the
   * text unchanged: then `unchanged` is true).
   */
  async function versionOf(session) {
    if (session.etag !== null) return { etag: session.etag, unchanged: true };
    const current = await api.readVersion(session.name);
    return { etag: current?.etag ?? null, unchanged: (current?.text ?? null) === session.synced };
  }

  const ops = {
    /**
     * Why `name` cannot be taken for a new document, or null when it looks
     * free (asked ahead, for the sentence to show: creating it is still made
     * on condition that it is free).
     */
    async checkFree(name) {
      const problem = nameProblem(name);
      if (problem) return problem;
      try {
        if (await exists(name)) return `"${name}" already exists. Choose another name.`;
      } catch (err) {
        return err.message;
      }
      return null;
    },

    /**
     * The text of `name`: {text, etag}, {missing: true, error} when there is
     * no such document, or {error}. `first()`, when given, may supply the
     * version already read ({text, etag}, undefined when it has none).
     */
    async open(name, { first, signal } = {}) {
      const problem = nameProblem(name);
      if (problem) return { error: `Cannot open "${name}": ${problem}` };
      let version;
      try {
        if (first) version = await first();
        if (version === undefined) version = await api.readVersion(name, { signal });
      } catch (err) {
        if (err?.name === 'AbortError') throw err;
        return { error: err.message, offline: !!err.offline };
      }
      if (version === null) return { missing: true, error: `There is no document named "${name}".` };
      return { text: version.text, etag: version.etag ?? null };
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
      const problem = nameProblem(name);
      if (problem) return problem;
      try {
        await createNew(name, '');
      } catch (err) {
        return refusedByCondition(err) ? `"${name}" already exists. Choose another name.` : err.message;
      }
      return null;
    },

    /** Creates `name` empty unless it appeared meanwhile; gives why not, or null. */
    async createMissing(name) {
      try {
        await createNew(name, '');
      } catch (err) {
        if (!refusedByCondition(err)) return err.message;
      }
      return null;
    },

    /**
     * Moves the session's document to `to`: saves it first, creates `to`
     * with its text (never over another document), then removes the old
     * name (only the version saved). {error} when nothing was moved;
     * {text, etag, warning?} once `to` holds the text, `warning` naming an
     * old document that was not removed (both names then exist).
     */
    async rename(session, to) {
      const from = session.name;
      const problem = nameProblem(to);
      if (problem) return { error: `Not renamed: ${problem}` };
      await session.save();
      if (session.state === 'conflict' || session.state === 'failed' || session.state === 'offline') {
        return { error: `Not renamed: save "${from}" first (${STATE_TEXT[session.state].toLowerCase()}).` };
      }
      const text = session.currentText();
      let created;
      try {
        created = await createNew(to, text);
      } catch (err) {
        return { error: refusedByCondition(err) ? `Not renamed: "${to}" already exists. Choose another name.` : `Not renamed: ${err.message}` };
      }
      let warning;
      try {
        const { etag, unchanged } = await versionOf(session);
        if (!unchanged) throw taken(from);
        await api.deleteDocument(from, { ifMatch: etag });
      } catch (err) {
        warning = refusedByCondition(err)
          ? `"${to}" was created, but "${from}" was changed elsewhere meanwhile, so it was kept too.`
          : `"${to}" was created, but "${from}" could not be removed: ${err.message}`;
      }
      journal.journalDelete(from);
      recent.forgetName(from);
      recent.rememberName(to);
      return { text, etag: created.etag, warning };
    },

    /**
     * Deletes the open document `doc` ({name, session, close()}), the version
     * its session was made from, and closes it, so that no save brings it
     * back. {error} when it is still there (refused, or changed elsewhere
     * meanwhile); otherwise {undo()}, which creates it again with the text
     * it had.
     */
    async remove(doc) {
      const { name, session } = doc;
      const text = session.currentText();
      try {
        const { etag, unchanged } = await versionOf(session);
        if (!unchanged) throw taken(name);
        await api.deleteDocument(name, { ifMatch: etag });
      } catch (err) {
        // Refused on condition: changed elsewhere, or deleted there already.
        const gone = refusedByCondition(err) && (await exists(name).catch(() => true)) === false;
        if (!gone) {
          return { error: refusedByCondition(err) ? `Not deleted: "${name}" was changed elsewhere meanwhile.` : `Not deleted: ${err.message}` };
        }
      }
      doc.close();
      await journal.journalDelete(name);
      recent.forgetName(name);
      return { undo: () => ops.restore(name, text) };
    },

    /** Creates `name` with `text` again unless it exists; {error} or {}. */
    async restore(name, text) {
      try {
        await createNew(name, text);
      } catch (err) {
        if (refusedByCondition(err)) return { error: `"${name}" exists again, so it was not replaced.` };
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
     * Puts an offer's text into the session (merged with what changed since
     * on other lines) and saves it (see restoreDecision); the editor's undo
     * takes it back. Gives the decision; with "compare" nothing is done and
     * the caller shows both: {decision, current}.
     */
    async restoreOffer(session, offer) {
      const current = session.currentText();
      const { decision, text } = restoreDecision(offer, current);
      if (decision === 'compare') return { decision, current };
      await journal.offerDelete(session.name, offer.time);
      if (text !== undefined) {
        session.replaceText(text, session.synced, { undoable: true });
        session.changed();
        await session.save();
      }
      return { decision };
    },

    /**
     * Keeps `text` as a new document beside `name`, named for the local time
     * now (see conflictCopyName), never over an existing document: each
     * name is created on condition that it is free. {name, etag} or {error}.
     */
    async keepCopy(name, text) {
      const when = now();
      try {
        for (let n = 1; n <= MAX_COPIES; n++) {
          const copy = conflictCopyName(name, when, n);
          const problem = nameProblem(copy);
          if (problem) return { error: `No copy of "${name}" could be named: ${problem}` };
          try {
            const { etag } = await createNew(copy, text);
            return { name: copy, etag };
          } catch (err) {
            if (!refusedByCondition(err)) throw err;
          }
        }
      } catch (err) {
        return { error: `No copy was kept: ${err.message}` };
      }
      return { error: `No copy was kept: every name for a copy of "${name}" made now is taken.` };
    },

    /**
     * Removes the copy `name` made by keepCopy (tag `etag`, when known) if it
     * still holds `text`; gives whether it did.
     */
    async dropCopy(name, text, etag = null) {
      try {
        if (etag === null) {
          const current = await api.readVersion(name);
          if ((current?.text ?? null) !== text) return false;
          etag = current.etag;
        }
        return await api.deleteDocument(name, { ifMatch: etag });
      } catch {
        return false;
      }
    },
  };
  return ops;
}
