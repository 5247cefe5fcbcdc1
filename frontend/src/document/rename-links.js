// Renames and moves that keep the folder's links: after a note gets another
// name, the links that led to it (wikilinks and relative Markdown links, in
// every document) and the relative links of the note itself are offered to
// be updated; once the person agrees, each document gets only its link
// targets changed, saved through the document API only if it still holds
// what was read (a document changed meanwhile is read again), and one Undo
// puts every one of them and the name back.
import { applyEdits, linkEdits, movedListing } from '../folder/link-rewrite.js';
import { linkIndex } from '../folder/wikilinks.js';

const stemOf = (name) => name.slice(name.lastIndexOf('/') + 1).replace(/\.md$/i, '');
const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

/**
 * @param {object} o
 * @param {() => object[]} o.files the folder's listing now ({name, document})
 * @param {(name: string) => Promise<{backlinks: {name: string}[]}>} o.links the folder's index of links
 * @param {(q: string) => Promise<{results: {name: string}[]}>} o.search the folder's search
 * @param {(name: string) => Promise<string|null>} o.read a document's text
 * @param {(name: string, text: string, expected: string) => Promise<"saved"|"changed">} o.write a conditional save
 * @param {() => {name: string, session: object} | null} o.open the open document
 * @param {(title: string, text: string, ok: string) => Promise<boolean>} o.confirm asks the person
 * @param {(text: string, action?: object) => void} o.toast
 * @param {(from: string, to: string) => Promise<string|null>} o.moveBack renames a note back; why not, or null
 */
export function createLinkKeeper({ files, links, search, read, write, open, confirm, toast, moveBack }) {
  /**
   * Starts finding the documents that may link to `from`, before it is
   * renamed: {candidates: Promise<Set<string>>, files} (the listing then).
   */
  function prepare(from) {
    const listing = files();
    const stem = stemOf(from);
    const found = new Set();
    const candidates = Promise.all([
      links(from)
        .then((r) => r.backlinks.forEach((b) => found.add(b.name)))
        .catch(() => {}),
      ...[...new Set([stem, encodeURIComponent(stem)])].map((q) =>
        search(q)
          .then((r) => r.results.forEach((x) => found.add(x.name)))
          .catch(() => {}),
      ),
    ]).then(() => found);
    return { candidates, files: listing };
  }

  // `text` of the document `change` is for, with the links made right.
  const remake = (text, change, from, to) =>
    applyEdits(text, linkEdits(text, { doc: { before: change.edits.self ? from : change.name, after: change.name }, moved: { from, to }, before: change.edits.before, after: change.edits.after }));

  // The text of document `name` now: the open one's from its editor.
  const textOf = async (name) => {
    const doc = open();
    return { text: doc?.name === name ? doc.session.currentText() : await read(name) };
  };

  /** The documents whose links change when `from` becomes `to`: [{name, text, next, count, edits}]. */
  async function plan(from, to, prepared) {
    const before = linkIndex(prepared.files);
    const after = linkIndex(movedListing(prepared.files, from, to));
    const names = new Set(await prepared.candidates);
    names.delete(from);
    names.add(to); // the note itself: its own relative links
    const out = [];
    for (const name of [...names].sort()) {
      const self = name === to;
      if (!self && !after.documents.has(name)) continue;
      let current;
      try {
        current = await textOf(name);
      } catch {
        continue;
      }
      if (current.text === null) continue;
      const edits = linkEdits(current.text, { doc: { before: self ? from : name, after: name }, moved: { from, to }, before, after });
      if (edits.length) out.push({ name, text: current.text, next: applyEdits(current.text, edits), count: edits.length, edits: { before, after, self } });
    }
    return out;
  }

  // Saves one change: through its editor when it is open, else only over
  // the text it was made from (read again and made anew once if the
  // document changed meanwhile). Gives the text it wrote, or null.
  async function apply(change, from, to) {
    const doc = open();
    if (doc?.name === change.name) {
      const { session } = doc;
      const text = session.currentText();
      const next = text === change.text ? change.next : remake(text, change, from, to);
      session.replaceText(next, session.synced, { undoable: true });
      session.changed();
      return { text, next, session };
    }
    let text = change.text;
    let next = change.next;
    for (let attempt = 0; attempt < 2; attempt++) {
      if ((await write(change.name, next, text)) === 'saved') return { text, next, session: null };
      text = await read(change.name);
      if (text === null) return null;
      next = remake(text, change, from, to);
    }
    return null;
  }

  /**
   * `from` was renamed to `to` (see prepare): offers to update the links,
   * and makes the change the person agrees to; the toast's Undo puts the
   * links and the name back.
   */
  async function renamed(from, to, prepared) {
    let changes;
    try {
      changes = await plan(from, to, prepared);
    } catch (err) {
      toast(`Renamed to ${to}. The links to it could not be looked for: ${err.message}`);
      return;
    }
    const undoName = async () => {
      const problem = await moveBack(to, from);
      if (problem) toast(`Not renamed back: ${problem}`);
    };
    if (changes.length === 0) {
      toast(`Renamed to ${to}.`, { label: 'Undo', run: undoName });
      return;
    }
    const links = changes.reduce((n, c) => n + c.count, 0);
    const others = changes.filter((c) => c.name !== to);
    const where = others.length ? `${plural(others.length, 'other note')}${changes.length > others.length ? ' and in the note itself' : ''}` : 'the note itself';
    const ok = await confirm(
      `Update ${plural(links, 'link')}?`,
      `"${from}" is now "${to}". ${plural(links, 'link')} in ${where} would lead nowhere or elsewhere: ${changes.map((c) => c.name).join(', ')}. Update only those link targets?`,
      'Update links',
    );
    if (!ok) {
      toast(`Renamed to ${to}; the links to it were left as they are.`, { label: 'Undo', run: undoName });
      return;
    }
    const done = [];
    const failed = [];
    for (const change of changes) {
      try {
        const result = await apply(change, from, to);
        if (result) done.push({ name: change.name, ...result });
        else failed.push(change.name);
      } catch (err) {
        failed.push(`${change.name} (${err.message})`);
      }
    }
    const count = done.length;
    const note = failed.length ? ` Not updated, as they changed meanwhile or could not be saved: ${failed.join(', ')}.` : '';
    toast(`Renamed to ${to} and updated the links in ${plural(count, 'note')}.${note}`, {
      label: 'Undo',
      run: () => undoAll(done, from, to),
    });
  }

  // Puts every updated document back (only where it still holds what was
  // written), then the name.
  async function undoAll(done, from, to) {
    const kept = [];
    for (const d of done.slice().reverse()) {
      try {
        const doc = open();
        if (d.session && doc?.session === d.session) {
          if (d.session.currentText() !== d.next) kept.push(d.name);
          else {
            d.session.replaceText(d.text, d.session.synced, { undoable: true });
            d.session.changed();
            await d.session.save();
          }
        } else if (d.session) {
          kept.push(d.name);
        } else if ((await write(d.name, d.text, d.next)) !== 'saved') kept.push(d.name);
      } catch {
        kept.push(d.name);
      }
    }
    const problem = await moveBack(to, from);
    const notes = kept.length ? ` These changed since and were left as they are: ${kept.join(', ')}.` : '';
    toast(problem ? `Links put back, but not renamed back: ${problem}.${notes}` : `"${to}" is "${from}" again, with its links as they were.${notes}`);
  }

  return { prepare, renamed, plan };
}

/**
 * Moves the document `from`, not open, to `to` through the document API:
 * created under the new name (on condition that it is free, so never over
 * another document), then removed under the old one (on condition that it
 * still holds the text moved). Gives why not, or null.
 */
export async function moveClosed({ api, checkFree }, from, to) {
  const taken = await checkFree(to);
  if (taken) return taken;
  let version;
  try {
    version = await api.readVersion(from);
    if (version === null) return `There is no document named "${from}".`;
    await api.createDocument(to, version.text, { create: true });
  } catch (err) {
    return err.message;
  }
  try {
    await api.deleteDocument(from, { ifMatch: version.etag });
  } catch (err) {
    return err.status === 412
      ? `"${to}" was created, but "${from}" was changed elsewhere meanwhile, so it was kept too.`
      : `"${to}" was created, but "${from}" could not be removed: ${err.message}`;
  }
  return null;
}
