// The crash journal: every unsaved change is written to IndexedDB before it
// is sent, and removed once the server has it. An entry that survives a
// crash or a closed tab is offered back on the next load.
const DB = 'scribbet';
const STORE = 'journal';

let dbPromise = null;
function db() {
  if (!dbPromise) {
    dbPromise = new Promise((resolve, reject) => {
      if (typeof indexedDB === 'undefined') return reject(new Error('IndexedDB is not available'));
      const req = indexedDB.open(DB, 1);
      req.onupgradeneeded = () => req.result.createObjectStore(STORE, { keyPath: 'name' });
      req.onsuccess = () => resolve(req.result);
      req.onerror = () => reject(req.error);
    });
    dbPromise.catch(() => {});
  }
  return dbPromise;
}

function run(mode, fn) {
  return db().then(
    (d) =>
      new Promise((resolve, reject) => {
        const tx = d.transaction(STORE, mode);
        const req = fn(tx.objectStore(STORE));
        tx.oncomplete = () => resolve(req?.result);
        tx.onerror = () => reject(tx.error);
        tx.onabort = () => reject(tx.error);
      }),
  );
}

/** Records `text` as the unsaved state of `name`; `base` is the text it was made from. */
export function journalPut(name, text, base) {
  return run('readwrite', (s) => s.put({ name, text, base, time: Date.now() }));
}

/** The unsaved entry of `name`, or undefined. */
export function journalGet(name) {
  return run('readonly', (s) => s.get(name)).catch(() => undefined);
}

export function journalDelete(name) {
  return run('readwrite', (s) => s.delete(name)).catch(() => {});
}
