// The crash journal: every unsaved change is written to IndexedDB before it
// is sent, and removed once the server has it. An entry that survives a
// crash or a closed tab is offered back on the next load: it is then moved
// among the offers, where it stays until the person restores or discards
// it, so that the next session's own entry never replaces it.
const DB = 'scribbet';
const STORE = 'journal';
const OFFERS = 'offers';

let dbPromise = null;
function db() {
  if (!dbPromise) {
    const opening = new Promise((resolve, reject) => {
      if (typeof indexedDB === 'undefined') return reject(new Error('IndexedDB is not available'));
      const req = indexedDB.open(DB, 2);
      req.onupgradeneeded = () => {
        const d = req.result;
        if (!d.objectStoreNames.contains(STORE)) d.createObjectStore(STORE, { keyPath: 'name' });
        if (!d.objectStoreNames.contains(OFFERS)) d.createObjectStore(OFFERS, { keyPath: ['name', 'time'] });
      };
      let given = false;
      req.onsuccess = () => {
        const d = req.result;
        // A newer version of this page wants to upgrade: let it.
        d.onversionchange = () => {
          d.close();
          dbPromise = null;
        };
        if (given) d.close();
        else resolve(d);
      };
      req.onerror = () => reject(req.error);
      // A tab of an older version holds the database open: until it goes,
      // this tab goes without the journal rather than waiting on it.
      req.onblocked = () => {
        given = true;
        reject(new Error('the journal is held open by another tab'));
      };
    });
    dbPromise = opening;
    opening.catch(() => {
      if (dbPromise === opening) dbPromise = null; // the next call tries again
    });
  }
  return dbPromise;
}

function run(store, mode, fn) {
  return db().then(
    (d) =>
      new Promise((resolve, reject) => {
        const tx = d.transaction(store, mode);
        const req = fn(tx.objectStore(store));
        tx.oncomplete = () => resolve(req?.result);
        tx.onerror = () => reject(tx.error);
        tx.onabort = () => reject(tx.error);
      }),
  );
}

/** Records `text` as the unsaved state of `name`; `base` is the text it was made from. */
export function journalPut(name, text, base) {
  return run(STORE, 'readwrite', (s) => s.put({ name, text, base, time: Date.now() }));
}

/** The unsaved entry of `name`, or undefined. */
export function journalGet(name) {
  return run(STORE, 'readonly', (s) => s.get(name)).catch(() => undefined);
}

export function journalDelete(name) {
  return run(STORE, 'readwrite', (s) => s.delete(name)).catch(() => {});
}

/** Keeps `entry` ({name, text, base, time}) among the offers of its document. */
export function offerPut(entry) {
  return run(OFFERS, 'readwrite', (s) => s.put(entry));
}

/** The offers of `name`, oldest first. */
export function offersOf(name) {
  const range = IDBKeyRange.bound([name, -Infinity], [name, Infinity]);
  return run(OFFERS, 'readonly', (s) => s.getAll(range)).catch(() => []);
}

/** Removes the offer of `name` made at `time`. */
export function offerDelete(name, time) {
  return run(OFFERS, 'readwrite', (s) => s.delete([name, time])).catch(() => {});
}
