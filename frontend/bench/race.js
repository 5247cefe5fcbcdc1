// Writers racing on one document: how many acknowledged saves are lost.
// Each writer owns a region of the document (separated from the others by
// lines nobody changes, so any two saves merge) and adds a line with a
// token of its own to it, then saves, again and again. A token is
// acknowledged once a save holding it was answered 200; it is lost when the
// document at the end does not hold it.
//
// Two ways of saving are compared, against the same server:
//   conditional   the editor's own session (src/document/session.js): the
//                 save names the version it was made from (If-Match), a 412
//                 is read, merged and saved again
//   read-write    what the editor did before: read the document, merge what
//                 changed since, then write it whole in a second request
//
// Run from frontend/: node bench/race.js [writers] [saves per writer] [max pause ms]
// (the scribbet binary as the browser tests use it: SCRIBBET_BINARY, or
// SCRIBBET_MOCK=1 for the Node stand-in). Prints one line per way.
import { startServer } from '../test/support/server.js';
import { DocumentSession } from '../src/document/session.js';
import { mergeTexts } from '../src/document/merge.js';
import { createDocumentApi, readDocument, writeDocument } from '../src/server/api.js';

const WRITERS = Number(process.argv[2] || 2);
const SAVES = Number(process.argv[3] || 300);
const PAUSE = Number(process.argv[4] || 5);
const NAME = 'race.md';

const pause = () => new Promise((r) => setTimeout(r, Math.random() * PAUSE));
const noJournal = { journalPut: async () => {}, journalDelete: async () => {} };

/** The document the writers start from: a heading and an empty region per writer. */
const start = () => Array.from({ length: WRITERS }, (_, w) => `## writer ${w}\n\nfixed\n\nfixed\n\n`).join('');

/** `text` with `line` added at the end of writer `w`'s region. */
function addLine(text, w, line) {
  const next = text.indexOf(`## writer ${w + 1}\n`);
  const at = next < 0 ? text.length : next;
  return text.slice(0, at) + `${line}\n\n` + text.slice(at);
}

// A writer whose save meets a version it cannot merge with (its own lines
// changed there: a save of its own was overwritten) takes that version, as
// a person choosing "take theirs" would, and goes on from it; what it had
// and the overwrite took away stays lost.

/** One writer with the editor's session: save(w, line) gives the acknowledged text, or null. */
async function conditionalWriter(api) {
  const version = await api.readVersion(NAME);
  const session = new DocumentSession({ name: NAME, text: version.text, etag: version.etag, editor: null, api, journal: noJournal, autosaveDelay: 1e9 });
  let acked = null;
  session.addEventListener('saved', (e) => (acked = e.detail.text));
  return {
    async save(w, line) {
      acked = null;
      session.setSource(addLine(session.source, w, line));
      await session.save();
      if (session.state === 'conflict') session.takeTheirs();
      return session.state === 'saved' ? acked : null;
    },
  };
}

/** One writer saving the way the editor did before: read, compare and merge, then write. */
async function readWriteWriter() {
  let synced = await readDocument(NAME);
  let mine = synced;
  return {
    async save(w, line) {
      mine = addLine(mine, w, line);
      const current = await readDocument(NAME);
      if (current !== synced) {
        const merged = mergeTexts(synced, mine, current);
        if (merged === null) {
          synced = mine = current;
          return null;
        }
        mine = merged;
      }
      await writeDocument(NAME, mine);
      synced = mine;
      return mine;
    },
  };
}

// Requests made, by method and status ("PUT 412": 3).
const requests = {};

async function race(way, base) {
  await writeDocument(NAME, start());
  for (const k of Object.keys(requests)) delete requests[k];
  const api = createDocumentApi();
  const writers = await Promise.all(Array.from({ length: WRITERS }, () => (way === 'conditional' ? conditionalWriter(api) : readWriteWriter())));
  const acked = new Set();
  let saves = 0;
  let refused = 0; // saves that met a version they could not merge with
  await Promise.all(
    writers.map(async (writer, w) => {
      for (let i = 0; i < SAVES; i++) {
        await pause();
        const token = `w${w}-${i}`;
        const text = await writer.save(w, token);
        saves += 1;
        if (text === null) refused += 1;
        else for (const t of text.match(new RegExp(`\\bw${w}-\\d+\\b`, 'g')) ?? []) acked.add(t);
      }
    }),
  );
  const final = await readDocument(NAME);
  const lost = [...acked].filter((t) => !new RegExp(`\\b${t}\\b`).test(final));
  console.log(
    `${way.padEnd(11)} ${WRITERS} writers x ${SAVES} saves (pause <= ${PAUSE} ms) on ${base}: ` +
      `${acked.size} acknowledged, ${lost.length} lost, ${refused} saves met a version they could not merge; ` +
      `requests ${Object.entries(requests).sort().map(([k, n]) => `${k}: ${n}`).join(', ')}`,
  );
  return { acked: acked.size, lost: lost.length };
}

const server = await startServer();
const realFetch = globalThis.fetch;
// The editor's clients ask relative URLs, as a page does.
globalThis.fetch = async (url, init = {}) => {
  const res = await realFetch(new URL(url, server.url), init);
  const key = `${init.method ?? 'GET'} ${res.status}`;
  requests[key] = (requests[key] ?? 0) + 1;
  return res;
};
try {
  for (const way of ['read-write', 'conditional']) await race(way, process.env.SCRIBBET_MOCK === '1' ? 'the Node stand-in' : 'scribbet');
} finally {
  globalThis.fetch = realFetch;
  await server.close();
}
