// Loading a long document in the background. Its opening part is parsed at
// once and shown, ready to type in; the rest is cut into parts
// (split.js) that workers parse in parallel, and is put in at the end of the
// document a slice at a time, between keystrokes.
//
// The result is the document a whole-text parse gives: every part is
// checked to end on a block boundary and to have been parsed with the
// definitions the document really has, and is parsed again where not. The
// opening part, shown before that check, is mended where it was read with
// other definitions, in each block the person has not changed yet.
//
// Until the last slice is in, the editor holds only part of the document:
// `finishNow()` puts the rest in at once, for whatever needs all of it (a
// save, the source view).
import { definitionsIn } from './doc-parser.js';
import { groupNodes } from './groups.js';
import { parsePart } from './parse-part.js';
import { cutPoints, definitionCandidates, definitionPrefix, mayRefer, partsOf } from './split.js';

const HEAD = 6000; // about a screen or two
const PART = 32768;
const SLICE_MS = 8; // main-thread work between two chances to type

/** Whether `text` is long enough to be loaded in parts. */
export function loadsInParts(text, head = HEAD) {
  return text.length >= head * 3;
}

const keyOf = (d) => `${d.kind}\u0000${d.id}`;
const sameSet = (a, b) => a.size === b.size && [...a].every((k) => b.has(k));

// A macrotask without the clamping of nested timers.
function yieldTask() {
  if (typeof MessageChannel === 'undefined') return new Promise((r) => setTimeout(r, 0));
  return new Promise((r) => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => r();
    ch.port2.postMessage(null);
  });
}

/**
 * `body`: the text; `docParser` (doc-parser.js); `groupType`: the group
 * mark; `parse(text)`: the editor's remark parse (for parts parsed in the
 * page); `workers`: how many (0: none, the parts are parsed in the page).
 */
export class Loader {
  constructor({ body, docParser, groupType, parse, workers = 0, head = HEAD, part = PART, createWorker = defaultWorker }) {
    this.body = body;
    this.docParser = docParser;
    this.groupType = groupType;
    this.parse = parse;
    this.workerCount = workers;
    this.createWorker = createWorker;
    this.candidates = definitionCandidates(body);
    this.parts = partsOf(body, cutPoints(body, part, head)).map((p) => this.describe(p));
    this.group = { count: 0, id: 0, open: [] };
    this.loading = true;
    this.cancelled = false;
    this.pool = [];
    this.jobs = new Map();
    this.nextJob = 0;
    this.loaded = new Promise((resolve) => (this.resolveLoaded = resolve));
  }

  describe(p) {
    const lower = this.body.slice(p.start, p.end).toLowerCase();
    return { ...p, lower, result: null, job: -1 };
  }

  // The definitions a part is parsed with: those of `defs` it may refer to.
  assumed(part, defs) {
    const seen = new Map();
    for (const d of defs) if (!seen.has(keyOf(d)) && mayRefer(part.lower, d.id)) seen.set(keyOf(d), d);
    return [...seen.values()];
  }

  request(i, defs) {
    const p = this.parts[i];
    const next = this.parts[i + 1];
    const probeEnd = next ? this.body.indexOf('\n', next.start) : -1;
    const probe = next ? this.body.slice(next.start, probeEnd < 0 ? this.body.length : probeEnd) : '';
    const uses = this.assumed(p, defs);
    return { part: { start: p.start, end: p.end, line: p.line }, slice: this.body.slice(p.start, p.end), probe, prefix: definitionPrefix(uses), uses };
  }

  parseHere(req) {
    return parsePart(this.parse, req.part, req.slice, req.probe, req.prefix);
  }

  // Parts i and i + 1 as one (the cut between them was not a boundary).
  merge(i) {
    const a = this.parts[i];
    const b = this.parts[i + 1];
    this.parts.splice(i, 2, this.describe({ start: a.start, end: b.end, line: a.line }));
  }

  /** The opening part's nodes (grouped), parsed now; the document starts as these. */
  headNodes() {
    for (;;) {
      const req = this.request(0, this.candidates);
      const r = this.parseHere(req);
      if (r.fits || this.parts.length === 1) {
        this.parts[0].result = { ...r, uses: req.uses };
        break;
      }
      this.merge(0);
    }
    // The definitions' targets, until the document's own are known: the
    // candidate lines read as Markdown.
    const lines = this.candidates.filter((c) => c.kind === 'definition').map((c) => c.line);
    const defs = lines.length ? definitionsIn(this.parse(lines.join('\n\n')).children) : [];
    this.headPlain = this.docParser.nodes(this.parts[0].result.blocks.filter((b) => b.type !== 'definition'), this.body, defs);
    const g = groupNodes(this.headPlain, this.groupType, this.group);
    this.shown = g.flush();
    return this.shown;
  }

  /** The opening part's top-level blocks: those with a node (`mds`, as headNodes gives them) and the definitions (`hidden`). */
  headBlocks() {
    const blocks = this.parts[0].result.blocks;
    return { mds: blocks.filter((b) => b.type !== 'definition'), hidden: blocks.filter((b) => b.type === 'definition') };
  }

  /** Where the text not yet put in starts, or null. */
  tailStart() {
    if (this.mdQueue?.length) return this.mdQueue[0].position.start.offset;
    if (this.queue?.length) return this.queue[0].position.start.offset;
    const next = this.parts[this.queued ?? 1];
    return next ? next.start : null;
  }

  /**
   * Starts the background work; `append(nodes, {mds, hidden}, tail)` puts
   * nodes at the end (with the blocks they were read from, the definitions
   * among them, and where the text not yet put in starts), `replace(i,
   * node)` one of the first nodes.
   */
  start({ append, current, replace }) {
    this.append = append;
    this.current = current;
    this.replace = replace;
    this.run().catch((err) => {
      if (!this.cancelled) console.error(err);
      // Whatever went wrong in the background is done again in the page.
      if (!this.cancelled && this.loading) this.finishNow();
    });
    return this.loaded;
  }

  async run() {
    await this.parseAll();
    if (this.cancelled || !this.loading) return;
    this.settle();
    while (this.loading && !this.cancelled) {
      const began = performance.now();
      while (this.loading && performance.now() - began < SLICE_MS) this.step(24);
      await yieldTask();
    }
  }

  // Parses every part, in workers where there are, until each fits and
  // was read with the definitions the document has.
  async parseAll() {
    for (let defs = this.candidates; defs; defs = this.reread()) {
      await this.parseParts(defs);
      if (this.cancelled || !this.loading) return;
    }
  }

  // Drops the parse of every part that was read with other definitions
  // than those the document has: gives those (to read them again with),
  // or null when every part agrees. Parsed again, a part agrees: which
  // definitions a text holds does not depend on other definitions.
  reread() {
    const truth = this.definitions();
    let again = false;
    for (const p of this.parts) {
      if (sameSet(new Set(this.assumed(p, truth).map(keyOf)), new Set(p.result.uses.map(keyOf)))) continue;
      p.result = null;
      again = true;
    }
    return again ? truth : null;
  }

  definitions() {
    const out = [];
    for (const p of this.parts) out.push(...p.result.definitions);
    return out;
  }

  parseParts(defs) {
    return new Promise((resolve, reject) => {
      const pending = () => this.parts.some((p) => !p.result);
      const pump = () => {
        if (this.cancelled || !this.loading) return resolve();
        if (!pending()) return resolve();
        const i = this.parts.findIndex((p) => !p.result && p.job < 0);
        if (i < 0) return; // all under way
        const worker = this.idleWorker();
        if (!worker && this.workerCount > 0) return; // every worker is busy
        const req = this.request(i, defs);
        const part = this.parts[i];
        const id = this.nextJob++;
        part.job = id;
        const done = (r) => {
          if (part.job !== id || !this.parts.includes(part)) return pump();
          part.job = -1;
          const at = this.parts.indexOf(part);
          if (!r.fits && at + 1 < this.parts.length) {
            this.merge(at);
          } else part.result = { ...r, uses: req.uses };
          pump();
        };
        if (worker) this.send(worker, id, req, done, reject);
        else
          yieldTask().then(() => {
            try {
              done(this.parseHere(req));
            } catch (err) {
              reject(err);
            }
          });
        if (worker) pump(); // keep every worker busy
      };
      pump();
    });
  }

  idleWorker() {
    if (this.workerCount === 0) return null;
    let w = this.pool.find((x) => !x.busy);
    if (!w && this.pool.length < this.workerCount) {
      try {
        w = { worker: this.createWorker(), busy: false };
      } catch {
        this.workerCount = 0;
        return null;
      }
      w.worker.onmessage = (e) => {
        const job = this.jobs.get(e.data.id);
        this.jobs.delete(e.data.id);
        w.busy = false;
        job?.(e.data);
      };
      this.pool.push(w);
    }
    return w ?? null;
  }

  send(w, id, req, done, reject) {
    w.busy = true;
    this.jobs.set(id, (data) => {
      if (data.error) reject(new Error(data.error));
      else done(JSON.parse(data.json));
    });
    w.worker.onerror = (e) => reject(new Error(e.message || 'the parse worker failed'));
    const { uses: _uses, ...message } = req;
    w.worker.postMessage({ id, ...message });
  }

  // Every part parsed: the definitions for the transforms, and the opening
  // part mended.
  settle() {
    this.stopWorkers();
    this.defNodes = definitionsIn(this.parts.flatMap((p) => p.result.blocks));
    const head = this.docParser.nodes(this.parts[0].result.blocks.filter((b) => b.type !== 'definition'), this.body, this.defNodes);
    const doc = this.current();
    head.forEach((node, i) => {
      if (i >= this.headPlain.length || node.eq(this.headPlain[i])) return;
      const shown = this.shown[i];
      // Only where the person has not changed the block yet.
      if (i < doc.childCount && doc.child(i) === shown) this.replace(i, node.mark(shown.marks));
    });
    this.queue = [];
    this.mdQueue = [];
    this.queued = 1;
  }

  // Puts up to `count` more blocks in.
  step(count) {
    while (this.queue.length < count && this.queued < this.parts.length) this.queue.push(...this.parts[this.queued++].result.blocks);
    const batch = this.queue.splice(0, count);
    const mds = batch.filter((b) => b.type !== 'definition');
    const hidden = batch.filter((b) => b.type === 'definition');
    const plain = mds.length ? this.docParser.nodes(mds, this.body, this.defNodes) : [];
    this.mdQueue.push(...mds);
    const g = groupNodes(plain, this.groupType, this.group);
    const last = this.queue.length === 0 && this.queued >= this.parts.length;
    const nodes = last ? g.flush() : g.nodes;
    // Each node with the block it was read from; the definitions go in
    // with the first nodes after them.
    const placedMds = this.mdQueue.splice(0, nodes.length);
    this.hiddenQueue = [...(this.hiddenQueue ?? []), ...hidden];
    if (nodes.length || last) {
      const end = placedMds.length ? placedMds[placedMds.length - 1].position.end.offset : Infinity;
      const out = last ? this.hiddenQueue : this.hiddenQueue.filter((h) => h.position.start.offset < end);
      this.hiddenQueue = last ? [] : this.hiddenQueue.filter((h) => h.position.start.offset >= end);
      this.append(nodes, { mds: placedMds, hidden: out }, last ? null : this.tailStart());
    }
    if (last) this.finished();
  }

  finished() {
    this.loading = false;
    this.stopWorkers();
    this.resolveLoaded();
  }

  /** Puts the rest of the document in now (parsing in the page what is not parsed yet). */
  finishNow() {
    if (!this.loading) return;
    if (!this.queue) {
      this.stopWorkers();
      for (const p of this.parts) p.job = -1;
      for (let defs = this.candidates; defs; defs = this.reread()) {
        for (let i = 0; i < this.parts.length; i++) {
          if (this.parts[i].result) continue;
          const req = this.request(i, defs);
          const r = this.parseHere(req);
          if (!r.fits && i + 1 < this.parts.length) {
            this.merge(i);
            i--;
          } else this.parts[i].result = { ...r, uses: req.uses };
        }
      }
      this.settle();
    }
    while (this.loading) this.step(Infinity);
  }

  /** Stops loading (the document is replaced or closed). */
  cancel() {
    this.cancelled = true;
    this.loading = false;
    this.stopWorkers();
    this.resolveLoaded();
  }

  stopWorkers() {
    for (const w of this.pool) w.worker.terminate();
    this.pool = [];
    this.jobs.clear();
  }
}

function defaultWorker() {
  return new Worker(new URL('./parse-worker.js', import.meta.url), { type: 'module' });
}
