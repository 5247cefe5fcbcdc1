// The file is the source of truth. The editor's state holds the text of the
// file (`sourceKey`'s field), and every change the person makes is applied to
// that text as a text edit at the place it maps to (align.js, inline-map.js):
// typed characters go in as typed, deleted ones take their own bytes with
// them, and a change of structure (a new list item, a table row, a quote) is
// written for the blocks it changed only, from their own source, in the
// document's conventions (markdown/writer.js). Untouched blocks are never
// written. After each change the blocks around it are read again
// (reparse.js) and the view follows what the file means: `*a*` typed shows
// emphasis, `[x](u)` a link. Undo and redo go back and forth between texts
// (history.js), so what they give back is byte for byte what was there.
//
// Each top-level node of the editor's document has an entry: the mdast
// block it was read from (null for an empty paragraph, which Markdown
// cannot hold) and its span in the text. The definitions of reference links
// have no node: they are kept apart (`hidden`), in the text as they are.
import { Plugin, PluginKey, TextSelection } from '@milkdown/kit/prose/state';
import { ReplaceStep } from '@milkdown/kit/prose/transform';
import { chainAt, isVirtual, pairChildren, sourceAt, textblockMap } from './align.js';
import { definitionLabels, reparseRange } from './reparse.js';
import { mayRefer } from '../markdown/split.js';
import { vkey } from './keys.js';
import { isOwnAddress } from '../markdown/inline.js';
import { nestedDefinitions, splitEnvelope } from '../preserve.js';
import { structureEdits } from './typed-structure.js';
import { joinEdits, liftEdits, splitEdits } from './enter.js';
import { applyEdits } from './text-edits.js';

export const sourceKey = new PluginKey('scribbetSource');
const GROUP = 'scribbetGroup';
const startOf = (n) => n.position.start.offset;
const endOf = (n) => n.position.end.offset;
const sameNames = (a, b) => a.length === b.length && a.every((n) => b.includes(n));

/**
 * The source state: `text` (the body, LF line endings), `entries` ([{md,
 * from, to}] per top-level node), `hidden` (top-level source blocks
 * without a node, in text order), `envelope` ({prefix, eol, crs}: what the
 * file has around and inside the body that the editor does not show),
 * `deferred` (index of a
 * block whose view waits, or -1).
 */
export class Source {
  constructor({ text, entries, hidden = [], envelope, deferred = -1, history = null, pending = null, changed = null, tail = null, caret = null, edited = null, defs = null }) {
    this.pending = pending;
    this.defs = defs; // see definitions()
    this.edited = edited; // a new object for each change the person makes
    this.caret = caret; // {pos, at, names, deleted}: where typing at document position `pos` goes in the text (after a deletion when `deleted`)
    this.tail = tail; // where the part of a long document not yet put in starts
    this.changed = changed;
    this.text = text;
    this.entries = entries;
    this.hidden = hidden;
    this.envelope = envelope;
    this.deferred = deferred;
    this.history = history ?? { done: [], undone: [] };
  }

  with(changes) {
    return new Source({ ...this, ...changes });
  }

  /** The file's text: the front matter, the body with its own line endings. */
  fileText() {
    this._file ??= this.build();
    return this._file;
  }

  build() {
    const { prefix, crs } = this.envelope;
    if (!crs.length) return prefix + this.text;
    let out = '';
    let pos = 0;
    for (const at of crs) {
      out += this.text.slice(pos, at) + '\r';
      pos = at;
    }
    return prefix + out + this.text.slice(pos);
  }

  /** The definitions of the document, nested ones too, as labels. */
  labels() {
    return this.definitions().labels;
  }

  /** The definition mdast nodes of the document, for resolving references. */
  definitionNodes() {
    return this.definitions().nodes;
  }

  // Both, found once and kept by the states made from this one until a
  // change of the definitions (see reconcile) sets them aside.
  definitions() {
    if (!this.defs) {
      const blocks = [...this.hidden.map((h) => h.md), ...this.entries.map((e) => e.md)];
      const nodes = [];
      const visit = (n) => {
        if (!n) return;
        if (n.type === 'definition') nodes.push(n);
        else if (n.children && n.type !== 'paragraph' && n.type !== 'heading') n.children.forEach(visit);
      };
      blocks.forEach(visit);
      this.defs = { labels: definitionLabels(blocks), nodes };
    }
    return this.defs;
  }
}

/** A mapping of offsets through `edits` (ascending, old offsets). */
export function mapper(edits) {
  return (x, assoc = 1) => {
    let d = 0;
    for (const e of edits) {
      if (e.to < x || (e.to === x && (e.from < e.to || assoc > 0))) {
        d += e.text.length - (e.to - e.from);
        continue;
      }
      if (e.from < x) return e.from + d + (assoc > 0 ? e.text.length : 0);
      break;
    }
    return x + d;
  };
}

// CR positions through edits: removed where their line ending went, new
// line endings taking the file's own.
function mapCrs(crs, edits, map, eol) {
  if (!crs.length && eol !== '\r\n') return crs;
  const out = [];
  let ei = 0;
  const added = [];
  let d = 0;
  for (const e of edits) {
    if (eol === '\r\n') for (let i = e.text.indexOf('\n'); i >= 0; i = e.text.indexOf('\n', i + 1)) added.push(e.from + d + i);
    d += e.text.length - (e.to - e.from);
  }
  for (const at of crs) {
    while (ei < edits.length && edits[ei].to <= at) ei++;
    const e = edits[ei];
    if (e && e.from <= at && at < e.to) continue;
    out.push(map(at, 1));
  }
  return added.length ? [...out, ...added].sort((a, b) => a - b) : out;
}

// An empty paragraph sits where the block before it ends.
function reanchor(entries) {
  for (let k = 1; k < entries.length; k++) {
    const e = entries[k];
    if (e.md || e.stale) continue;
    const at = entries[k - 1].to;
    if (e.from !== at || e.to !== at) entries[k] = { md: null, from: at, to: at };
  }
  return entries;
}

/** Offsets of the entries and hidden blocks through edits; entries [lo, hi) cover their edits. */
function shifted(src, edits, text, lo = -1, hi = -1) {
  const map = mapper(edits);
  const entries = src.entries.map((e, k) => {
    const inside = k >= lo && k < hi;
    const from = map(e.from, inside ? -1 : e.md ? 1 : -1);
    const to = map(e.to, inside || !e.md ? (inside ? 1 : -1) : -1);
    return from === e.from && to === e.to ? e : { md: e.md, from, to, stale: e.stale || inside || undefined };
  });
  reanchor(entries);
  // A hidden block right after an edit in the gap before it is read again
  // with it, so that the gap is read too (text put between two definitions).
  const after = new Set();
  for (const e of edits) {
    const h = src.hidden.find((x) => x.from >= e.to);
    if (h && !src.entries.some((x) => x.md && x.from >= e.to && x.from < h.from)) after.add(h);
  }
  const hidden = src.hidden.map((h) => {
    const from = map(h.from, 1);
    const to = map(h.to, -1);
    // (Text put at either end of a definition's line is on that line.)
    const touched = after.has(h) || edits.some((e) => e.from <= h.to && e.to >= h.from);
    return from === h.from && to === h.to && !touched ? h : { md: h.md, from, to, stale: touched || from - h.from !== to - h.to || undefined };
  });
  const crs = mapCrs(src.envelope.crs, edits, map, src.envelope.eol);
  return { text, entries, hidden, envelope: crs === src.envelope.crs ? src.envelope : { ...src.envelope, crs } };
}

/**
 * The plugin. `kit`: {parse(md) -> mdast, nodes(blocks, text, defs) ->
 * editor nodes for top-level mdast blocks, write(nodes, origins) ->
 * Markdown of new top-level nodes in the document's own way (origins: the
 * source and node of the blocks they replace) or null, serialize(nodes)},
 * and `initial()` the state to start with.
 */
export function sourcePlugin(kit, initial, history) {
  let view = null;
  let checked = null; // the person's last change looked at for typed front matter
  const plugin = new Plugin({
    key: sourceKey,
    state: {
      init: () => initial(),
      apply(tr, src, oldState, newState) {
        const meta = tr.getMeta(sourceKey);
        if (meta?.state) return meta.state;
        if (!tr.docChanged) return src;
        const next = change(tr, src, oldState, kit);
        return history.record(next, tr, src, oldState);
      },
    },
    appendTransaction(trs, _old, state) {
      const src = sourceKey.getState(state);
      if (src.pending) return syncTransaction(state, src, kit);
      if (src.edited === checked) return null;
      checked = src.edited;
      return frontMatterTransaction(state, src, kit, history);
    },
    view(v) {
      view = v;
      return {
        update(v2, prev) {
          const src = sourceKey.getState(v2.state);
          // Whoever shows the front matter is told when it changes.
          if (src.envelope.prefix !== sourceKey.getState(prev).envelope.prefix) v2.dom.dispatchEvent(new CustomEvent('scribbet-front-matter', { bubbles: true }));
          if (src.deferred >= 0 && v2.state.selection !== prev.selection && !v2.composing) {
            const k = v2.state.selection.$head.index(0);
            if (k !== src.deferred || v2.state.selection.$head.depth === 0) flush(v2, kit);
          }
        },
        destroy() {
          view = null;
        },
      };
    },
    props: {
      // Plain text pasted goes into the file as typed: Markdown in it is
      // Markdown. (What is pasted with formatting is a change of structure.)
      handlePaste(v, event) {
        const data = event.clipboardData;
        if (!data || data.files?.length || [...data.types].includes('text/html')) return false;
        const text = data.getData('text/plain').replace(/\r\n?/g, '\n');
        if (!text) return false;
        let { selection } = v.state;
        if (!selection.$from.sameParent(selection.$to) || !selection.$from.parent.isTextblock) {
          v.dispatch(v.state.tr.deleteSelection());
          selection = v.state.selection;
          if (!selection.$from.parent.isTextblock) return false;
        }
        v.dispatch(v.state.tr.insertText(text, selection.from, selection.to).scrollIntoView());
        return true;
      },
      handleDOMEvents: {
        // Keys that end typing in a block show what it means first (a line
        // typed as "- " is a list item before Enter splits it).
        keydown(v, e) {
          // An ATX heading is one line: Shift+Enter has no line break to write there.
          if (e.key === 'Enter' && e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey && inAtxHeading(v.state)) {
            e.preventDefault();
            return true;
          }
          if (e.key === 'Enter' && !e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey && !v.composing && asText(v, kit, history, structureEdits)) {
            e.preventDefault();
            return true;
          }
          if (sourceKey.getState(v.state).deferred >= 0 && (e.key === 'Enter' || e.key === 'Tab' || e.key.startsWith('Arrow') || e.ctrlKey || e.metaKey)) {
            const place = flush(v, kit);
            if (e.key === 'Enter' && !e.shiftKey && !e.ctrlKey && !e.metaKey && enterAfter(v, place)) {
              e.preventDefault();
              return true;
            }
          }
          if (e.key === 'Enter' && !e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey && !v.composing && asText(v, kit, history, splitEdits)) {
            e.preventDefault();
            return true;
          }
          const join = e.key === 'Backspace' ? true : e.key === 'Delete' ? false : null;
          if (join && !e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey && !v.composing && asText(v, kit, history, liftEdits)) {
            e.preventDefault();
            return true;
          }
          if (join !== null && !e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey && !v.composing && asText(v, kit, history, (state, src) => joinEdits(state, src, join))) {
            e.preventDefault();
            return true;
          }
          return false;
        },
        blur(v) {
          if (sourceKey.getState(v.state).deferred >= 0) flush(v, kit);
          return false;
        },
        compositionend(v) {
          setTimeout(() => {
            if (view === v && sourceKey.getState(v.state).pending) v.dispatch(syncTransaction(v.state, sourceKey.getState(v.state), kit) ?? v.state.tr);
          });
          return false;
        },
      },
    },
  });
  return plugin;
}

/**
 * The transaction that makes the editor hold file text `file`: what
 * differs from the body it holds is one text edit (see editTransaction).
 */
export function textTransaction(state, file, kit, record) {
  const src = sourceKey.getState(state);
  const env = splitEnvelope(file);
  const a = src.text;
  const b = env.body;
  const max = Math.min(a.length, b.length);
  let p = 0;
  while (p < max && a.charCodeAt(p) === b.charCodeAt(p)) p++;
  let q = 0;
  while (q < max - p && a.charCodeAt(a.length - 1 - q) === b.charCodeAt(b.length - 1 - q)) q++;
  const edit = { from: p, to: a.length - q, text: b.slice(p, b.length - q) };
  return editTransaction(state, edit.from === edit.to && edit.text === '' ? [] : [edit], kit, { envelope: { prefix: env.prefix, eol: env.eol, crs: env.crs }, record });
}

/**
 * The transaction that applies text edits `edits` ([{from, to, text}],
 * ascending, of the body) to the editor's text: the blocks they touch are
 * read again and the view shows what the file means; the rest keeps its
 * nodes. `envelope`: the new one (else the line endings follow the edits);
 * `caret`: an offset of the new text to put the caret at; `record(next,
 * src, info, edit)` gives `next` (made from `src`, see history.js) with its
 * history.
 */
export function editTransaction(state, edits, kit, { envelope = null, caret = null, record }) {
  const src = sourceKey.getState(state);
  const clean = { pending: null, deferred: -1, caret: null, changed: null };
  const whole = edits.length ? { from: edits[0].from, to: edits[edits.length - 1].to, text: '' } : null;
  if (whole) whole.text = applyEdits(src.text.slice(whole.from, whole.to), edits.map((e) => ({ ...e, from: e.from - whole.from, to: e.to - whole.from })));
  if (!whole) return state.tr.setMeta(sourceKey, { state: record(src.with({ ...(envelope ? { envelope } : {}), ...clean }), src, { lo: 0, hi: 0, count: 0 }, { from: 0, to: 0, text: '' }) });
  // The entries the edits touch; in a gap between blocks, the one after
  // it, whose gap is read with it.
  const { entries } = src;
  let lo = entries.findIndex((e) => e.to >= whole.from);
  if (lo < 0) lo = entries.length;
  let hi = lo;
  while (hi < entries.length && entries[hi].from <= whole.to) hi++;
  if (lo === hi) {
    if (hi < entries.length) hi++;
    else if (lo > 0) lo--;
  }
  const moved = src.with({ ...shifted(src, edits, applyEdits(src.text, edits), lo, hi), ...(envelope ? { envelope } : {}), ...clean });
  const next = record(reconcile(moved, state.doc, [lo, hi], kit, { caret }), src, { lo, hi, count: hi - lo }, whole);
  if (next.pending) return syncTransaction(state, next, kit);
  const tr = state.tr;
  if (caret !== null) {
    const place = positionOf(state.doc, next, caret);
    tr.setSelection(TextSelection.near(state.doc.resolve(Math.min(place.pos, state.doc.content.size))));
  }
  return tr.setMeta(sourceKey, { state: next });
}

// A key's change made as text edits: `edits(state, src)` gives {edits,
// caret} (enter.js, typed-structure.js) or null. True when it did.
function asText(view, kit, history, edits) {
  const { state } = view;
  const change = edits(state, sourceKey.getState(state));
  if (!change) return false;
  const record = (next, before, info) => history.push(next, before, state.doc, state.selection, info);
  view.dispatch(editTransaction(state, change.edits, kit, { caret: change.caret, record }).setMeta('addToHistory', false).scrollIntoView());
  return true;
}

// The history of `src` (whose document is `doc`) when its nodes [from, to)
// were read again into `d` more: the last step, where it meets them, takes
// in those nodes beside it that it did not change (they are the same before
// it and after it), so that undo puts back every node read again.
function resized(src, doc, from, to, d) {
  const hist = src.history;
  const last = hist.done[hist.done.length - 1];
  if (!last || to < last.a || from > last.a + last.afterCount) return hist;
  const step = { ...last };
  const delta = step.text.length - step.afterLen; // offsets before the step minus after it
  const within = (x0, x1) => (h) => h.from >= x0 && h.to <= x1;
  if (to > step.a + step.afterCount) {
    const end = step.ta + step.afterLen;
    const [, tb] = rangeAround(src.entries, step.a, to, src.text.length);
    const extra = src.text.slice(end, tb);
    const ks = [];
    for (let k = step.a + step.afterCount; k < to; k++) ks.push(k);
    step.nodes = [...step.nodes, ...ks.map((k) => doc.child(k))];
    step.entries = [...step.entries, ...ks.map((k) => ({ ...src.entries[k], from: src.entries[k].from + delta, to: src.entries[k].to + delta }))];
    step.hidden = [...step.hidden, ...src.hidden.filter(within(end, tb)).map((h) => ({ ...h, from: h.from + delta, to: h.to + delta }))];
    step.crs = [...step.crs, ...src.envelope.crs.filter((c) => c >= end && c < tb).map((c) => c + delta)];
    step.text += extra;
    step.afterLen += extra.length;
    step.afterCount += ks.length;
  }
  if (from < step.a) {
    const [ta] = rangeAround(src.entries, from, step.a, src.text.length);
    const extra = src.text.slice(ta, step.ta);
    const ks = [];
    for (let k = from; k < step.a; k++) ks.push(k);
    step.nodes = [...ks.map((k) => doc.child(k)), ...step.nodes];
    step.entries = [...ks.map((k) => src.entries[k]), ...step.entries];
    step.hidden = [...src.hidden.filter(within(ta, step.ta)), ...step.hidden];
    step.crs = [...src.envelope.crs.filter((c) => c >= ta && c < step.ta), ...step.crs];
    step.text = extra + step.text;
    step.afterLen += extra.length;
    step.afterCount += ks.length;
    step.ta = ta;
    step.a = from;
  }
  step.afterCount += d;
  return { ...hist, done: [...hist.done.slice(0, -1), step] };
}

/** The span of the text of entries [a, b) with the gaps on either side (what an undo step keeps). */
export function rangeAround(entries, a, b, textLength) {
  const ta = a > 0 ? entries[a - 1].to : 0;
  const tb = b < entries.length ? entries[b].from : textLength;
  return [ta, Math.max(ta, tb)];
}

// Whether the caret is in a heading the file writes with "#".
function inAtxHeading(state) {
  const { $head } = state.selection;
  if ($head.parent.type.name !== 'heading') return false;
  const src = sourceKey.getState(state);
  const place = sourceAt($head, src);
  return !!place && place.md.type === 'heading' && /^ {0,3}#/.test(src.text.slice(startOf(place.md) + place.shift));
}

/** Shows what a waiting block means now (see `deferred`). */
export function flush(view, kit) {
  const src = sourceKey.getState(view.state);
  if (src.deferred < 0) return null;
  const k = src.deferred;
  const caret = caretOffset(view.state, src);
  let settled = reconcile(src.with({ deferred: -1 }), view.state.doc, [k, k + 1], kit, { caret });
  // The caret moved to a block that is not read again: it stays there
  // (an empty paragraph shares its offset with the block after it).
  const at = view.state.selection.$head.index(0);
  if (settled.pending && (at < settled.pending.from || at >= settled.pending.to)) settled = settled.with({ pending: { ...settled.pending, caret: null } });
  const tr = settled.pending ? syncTransaction(view.state, settled, kit, { later: true }) : view.state.tr.setMeta(sourceKey, { state: settled });
  if (tr) view.dispatch(tr.setMeta('addToHistory', false));
  return caret === null ? null : positionOf(view.state.doc, sourceKey.getState(view.state), caret);
}

// Enter at the end of a line that now shows as a block without text (a
// rule): the caret goes on in a new paragraph after it.
function enterAfter(view, place) {
  const { doc, schema } = view.state;
  if (!place || place.textblock || place.index === undefined || place.index >= doc.childCount || !doc.child(place.index).isLeaf) return false;
  let pos = 0;
  for (let i = 0; i <= place.index; i++) pos += doc.child(i).nodeSize;
  const tr = view.state.tr.insert(pos, schema.nodes.paragraph.create());
  view.dispatch(tr.setSelection(TextSelection.create(tr.doc, pos + 1)).scrollIntoView());
  return true;
}

// The source offset of the caret.
function caretOffset(state, src) {
  const { $head } = state.selection;
  return offsetAt(state.doc, src, $head.pos) ?? null;
}

/** The source offset of document position `pos`, or null where it has none. */
export function offsetAt(doc, src, pos) {
  const $pos = doc.resolve(pos);
  if ($pos.depth === 0) {
    const k = $pos.index(0);
    return k < src.entries.length ? src.entries[k].from : src.text.length;
  }
  const k = $pos.index(0);
  const e = src.entries[k];
  if (!e?.md) return e ? e.from : null;
  const path = [];
  for (let d = 1; d < $pos.depth; d++) path.push($pos.index(d));
  const chain = chainAt(doc.child(k), e.md, path);
  const last = chain?.[chain.length - 1];
  if (!last?.md) return e.from;
  if (!last.node.isTextblock) return e.from + 0;
  const map = textblockMap(last.node, last.md, src.text, e.from - startOf(e.md));
  return map ? map.offsetOf($pos.parentOffset) : e.from;
}

// ---- Changes ---------------------------------------------------------------

function change(tr, src, oldState, kit) {
  const lit = literalChange(tr, src, oldState);
  const edit = lit ?? structuralChange(tr, src, kit);
  const text = applyEdits(src.text, edit.edits);
  const moved = src.with({ ...shifted(src, edit.edits, text, edit.lo, edit.hi), deferred: src.deferred });
  // Entries of the new document: the changed range takes its new nodes.
  let entries = moved.entries;
  if (edit.newEntries) entries = [...entries.slice(0, edit.lo), ...edit.newEntries(mapper(edit.edits)), ...entries.slice(edit.hi)];
  const next = moved.with({ entries });
  const caret = lit?.caret ? mapper(edit.edits)(lit.caret.at, -1) + lit.caret.length : null;
  const range = [edit.lo, edit.lo + (edit.newEntries ? entries.length - src.entries.length + (edit.hi - edit.lo) : edit.hi - edit.lo)];
  const settled = reconcile(next, tr.doc, range, kit, { caret, typed: !!lit?.typed, keepDeferred: !!lit && src.deferred === edit.lo });
  // Where typing goes on (see literalChange); after a deletion, only on
  // its line (the block it emptied may be gone from the view).
  const at = lit?.caret ? { pos: lit.pos, at: caret, names: lit.names, deleted: !lit.typed } : null;
  return settled.with({ changed: { lo: edit.lo, hi: edit.hi, count: range[1] - range[0] }, caret: settled.pending ? null : at, edited: {} });
}

// Front matter typed at the start of the body (a `---` line, its lines and
// a closing `---` line) is the file's front matter, as when the file is
// opened: the transaction that takes it out of the view, as a step of its
// own, or null.
function frontMatterTransaction(state, src, kit, history) {
  const { prefix } = src.envelope;
  if ((prefix !== '' && prefix !== '\uFEFF') || !/^(?:---|\+\+\+)[ \t]*\n/.test(src.text)) return null;
  const file = src.fileText();
  if (splitEnvelope(file).prefix === prefix) return null;
  const record = (next, before, info) => history.put(next, before, state.doc, state.selection, info);
  return textTransaction(state, file, kit, record).setMeta('addToHistory', false);
}

function literalChange(tr, src, oldState) {
  if (tr.steps.length !== 1) return null;
  const step = tr.steps[0];
  if (!(step instanceof ReplaceStep) || step.structure) return null;
  const doc = tr.before;
  const $from = doc.resolve(step.from);
  const $to = doc.resolve(step.to);
  if ($from.depth === 0 || !$from.parent.isTextblock || !$from.sameParent($to)) return null;
  const { slice } = step;
  if (slice.openStart || slice.openEnd) return null;
  let insert = '';
  let names = null;
  let ok = true;
  const only = slice.content.childCount === 1 ? slice.content.firstChild : null;
  if (only?.type.name === 'hardbreak' && !only.attrs.isInline && $from.pos === $to.pos) {
    // Shift+Enter: a line break in the document's form, the next line at
    // the block's own column.
    const slashes = (src.text.match(/\\\n/g) || []).length;
    const spaces = (src.text.match(/ {2}\n/g) || []).length;
    const lineStart = src.text.lastIndexOf('\n', Math.max(0, offsetAt(doc, src, step.from) - 1)) + 1;
    const lead = /^[ \t>]*(?:(?:[-*+]|\d{1,9}[.)])[ \t]+)?/.exec(src.text.slice(lineStart))[0].replace(/[^\s>]/g, ' ');
    insert = (slashes > spaces ? '\\' : '  ') + '\n' + lead;
    names = [];
    only.marks.forEach(() => {});
  } else slice.content.forEach((n) => {
    if (!n.isText) return void (ok = false);
    const ns = n.marks.map((m) => m.type.name).filter((x) => x !== GROUP);
    if (names && !sameNames(ns, names)) ok = false;
    names = ns;
    insert += n.text;
  });
  if (!ok) return null;
  const ui = tr.getMeta('uiEvent');
  if (insert && (ui === 'paste' || ui === 'drop')) return null;
  names ??= insert ? [] : $from.marks().map((m) => m.type.name).filter((x) => x !== GROUP);
  if (insert && names.includes('link')) names = atLinkEdge($from, $to, slice.content.firstChild, names, insert);
  const k = $from.index(0);
  const e = src.entries[k];
  const path = [];
  for (let d = 1; d < $from.depth; d++) path.push($from.index(d));
  const top = doc.child(k);
  const shift = e.md ? e.from - startOf(e.md) : 0;
  const chain = e.md ? chainAt(top, e.md, path) : path.length === 0 ? [{ node: top, md: null }] : null;
  if (!chain) return null;
  const tb = chain[chain.length - 1];
  const inCell = chain.some((x) => x.node.type.name === 'table_cell' || x.node.type.name === 'table_header');
  // Lines of pasted text go on in the block's containers; a table cell
  // holds one line.
  if (insert.includes('\n') && tb.node.type.name !== 'code_block') {
    if (inCell) insert = insert.replace(/\n+/g, ' ');
    else {
      const prefix = prefixAt(src.text, tb.md ? startOf(tb.md) + shift : e.from);
      const bare = prefix.replace(/[ \t]+$/, '');
      insert = insert
        .split('\n')
        .map((line, i) => (i === 0 ? line : (line === '' ? bare : prefix) + line))
        .join('\n');
    }
  }
  let res;
  const c = src.caret;
  // Typing on where the last typing left off, with the marks it had there
  // (the editor's own, as no format was chosen since): white space the
  // file has there (before the end of a line) is where the caret is, and
  // so are the delimiters that typed text went inside or after.
  if (tb.md && c && insert && step.from === step.to && c.pos === step.from && (sameNames(c.names, names) || !oldState.storedMarks)) {
    const map = textblockMap(tb.node, tb.md, src.text, shift);
    const k = $from.parentOffset;
    // (Also on the line of a fence typed with nothing after it yet: its
    // info string.)
    if (map?.code && map.empty?.before && c.at === map.empty.at) {
      res = { edits: [{ from: c.at, to: c.at, text: insert }], caret: { at: c.at, length: insert.length } };
      names = c.names;
    } else if (map && !map.code && c.at >= map.offsetOf(k) && (k >= map.units.length || c.at <= map.units[k].from) && !(c.deleted && src.text.slice(map.offsetOf(k), c.at).includes('\n'))) {
      // (Where a deletion left off counts on its line only: past a line
      // end it was a block since taken out.)
      const t = inCell ? insert.replace(/\|/g, '\\|') : insert;
      res = { edits: [{ from: c.at, to: c.at, text: t }], caret: { at: c.at, length: t.length } };
      names = c.names;
    }
  }
  if (res) {
    // placed where typing left off
  } else if (tb.md) {
    const map = textblockMap(tb.node, tb.md, src.text, shift);
    if (!map) return null;
    res = map.code ? map.edits($from.parentOffset, $to.parentOffset, insert) : map.edits($from.parentOffset, $to.parentOffset, insert, names, { escapePipes: inCell });
  } else {
    if (!isVirtual(tb.node) || names.length || insert === '') return null;
    res = virtualInsert(src, k, chain, shift, insert);
  }
  if (!res) return null;
  if (insert && tb.md?.type === 'heading' && !tb.md.children?.length) res = intoEmptyHeading(src.text, res);
  return { edits: res.edits, caret: res.caret, lo: k, hi: k + 1, typed: insert !== '', names, pos: tr.selection.head };
}

// Text typed into an empty ATX heading (`#`, `### ###`): a space parts it
// from the opening hashes, and from a closing sequence after it.
function intoEmptyHeading(text, res) {
  const e = res.edits.find((x) => x.from === x.to && x.from === res.caret.at && x.text !== '');
  if (!e) return res;
  const pre = text[e.from - 1] === '#' ? ' ' : '';
  const post = text[e.from] === '#' ? ' ' : '';
  if (!pre && !post) return res;
  const edits = res.edits.map((x) => (x === e ? { ...x, text: pre + x.text + post } : x));
  return { ...res, edits, caret: { at: e.from, length: pre.length + e.text.length } };
}

// Text typed at an edge of a link, with the link's mark: typed before a
// link it is not part of it; typed at its end it goes on with the link's
// text, except a space (and what follows it), and, after a link whose text
// is its address, what an address does not end with.
function atLinkEdge($from, $to, typed, names, insert) {
  const mark = typed?.marks.find((m) => m.type.name === 'link');
  if (!mark) return names;
  const has = (n) => !!n && mark.isInSet(n.marks);
  const parent = $from.parent;
  // Outside the link: the marks open before it (those inside it end with it).
  const outside = (first) => {
    const before = first > 0 ? parent.child(first - 1).marks.map((m) => m.type.name) : [];
    return names.filter((n) => n !== 'link' && before.includes(n));
  };
  if (!has($from.nodeBefore)) return has($to.nodeAfter) ? outside($from.index()) : names;
  if (has($to.nodeAfter)) return names;
  let text = '';
  let first = $from.index();
  while (first > 0 && has(parent.child(first - 1))) text = (parent.child(--first).text ?? '') + text;
  const own = !mark.attrs.title && isOwnAddress(text, mark.attrs.href);
  return (own ? /^[\s<>?!.,:*_~'")]/ : /^\s/).test(insert) ? outside(first) : names;
}

// The line prefix a block at `s` continues with: its line's text before
// it, list markers turned into spaces.
function prefixAt(text, s) {
  const ls = text.lastIndexOf('\n', s - 1) + 1;
  return text.slice(ls, s).replace(/[^\s>]/g, ' ');
}

// Text typed into an empty paragraph: a new paragraph in the file, beside
// the blocks around it.
function virtualInsert(src, k, chain, shift, insert) {
  const { text } = src;
  if (chain.length === 1) {
    let prev = -1;
    for (let j = k - 1; j >= 0; j--) if (src.entries[j].md) {
      prev = j;
      break;
    }
    const anchor = src.entries[k].from;
    const before = prev >= 0 || src.hidden.some((h) => h.to <= anchor) || text.slice(0, anchor).trim() !== '';
    let at = anchor;
    if (before) {
      const lead = /\n\s*$/.test(text.slice(0, at)) ? (/\n[ \t]*\n[ \t]*$/.test(text.slice(0, at)) ? '' : '\n') : '\n\n';
      // A block that starts right there or on the next line (the paragraph
      // was made before it, by Enter at its start) is parted from the new
      // one by a blank line too.
      const rest = text.slice(at);
      const tail = /^[ \t]*\n[ \t]*\n/.test(rest) || rest.trim() === '' ? '' : /^[ \t]*\n/.test(rest) ? '\n' : '\n\n';
      const t = lead + insert + tail;
      return { edits: [{ from: at, to: at, text: t }], caret: { at, length: lead.length + insert.length } };
    }
    // Nothing before it: the text goes at the start, over the blank lines.
    at = 0;
    const after = text.trim() !== '';
    const t = insert + (after ? '\n\n' : text === '' ? '\n' : '');
    return { edits: [{ from: at, to: at, text: t }], caret: { at, length: insert.length, end: true } };
  }
  const parent = chain[chain.length - 2];
  if (!parent.md && chain.length >= 3) return missingCell(text, chain, shift, insert);
  if (!parent.md) return null;
  const pairs = pairChildren(parent.node, parent.md);
  if (!pairs) return null;
  const i = chain[chain.length - 2].node === parent.node ? indexIn(parent.node, chain[chain.length - 1].node) : -1;
  let prev = null;
  for (let j = i - 1; j >= 0; j--) if (pairs[j]) {
    prev = pairs[j];
    break;
  }
  let next = null;
  for (let j = i + 1; j < pairs.length; j++) if (pairs[j]) {
    next = pairs[j];
    break;
  }
  if (prev) {
    const at = endOf(prev) + shift;
    const prefix = prefixAt(text, startOf(prev) + shift);
    const t = '\n' + prefix.replace(/[ \t]+$/, '') + '\n' + prefix;
    return { edits: [{ from: at, to: at, text: t + insert }], caret: { at, length: t.length + insert.length } };
  }
  if (next) {
    const at = startOf(next) + shift;
    const prefix = prefixAt(text, at);
    const t = insert + '\n' + prefix.replace(/[ \t]+$/, '') + '\n' + prefix;
    return { edits: [{ from: at, to: at, text: t }], caret: { at, length: insert.length, end: true } };
  }
  const at = endOf(parent.md) + shift;
  const t = (/[ \t]$/.test(text.slice(at - 1, at)) || /^[ \t]/.test(insert) ? '' : ' ') + insert;
  return { edits: [{ from: at, to: at, text: t }], caret: { at, length: t.length } };
}

// Text typed into a cell that a short table row does not have in the file
// (it shows empty): the row gets that cell, and empty ones before it, at
// its end; the rest of the table stays as it is.
function missingCell(text, chain, shift, insert) {
  const cell = chain[chain.length - 2];
  const row = chain[chain.length - 3];
  if (!/^table_(cell|header)$/.test(cell.node.type.name) || !row.md || row.md.type !== 'tableRow') return null;
  const i = indexIn(row.node, cell.node);
  const gaps = i - row.md.children.length;
  if (i < 0 || gaps < 0) return null;
  const at = endOf(row.md) + shift;
  const typed = insert.replace(/\|/g, '\\|');
  const closed = /(^|[^\\])\|[ \t]*$/.test(text.slice(startOf(row.md) + shift, at));
  const t = closed ? '  |'.repeat(gaps) + ' ' + typed + ' |' : ' |' + ' |'.repeat(gaps) + ' ' + typed;
  return { edits: [{ from: at, to: at, text: t }], caret: { at, length: closed ? t.length - 2 : t.length } };
}

function indexIn(parent, child) {
  for (let i = 0; i < parent.childCount; i++) if (parent.child(i) === child) return i;
  return -1;
}

// A change of structure: the top-level nodes it changed are written from
// their own source where they still mean what they meant, and as new
// Markdown in the document's conventions where they are new.
function structuralChange(tr, src, kit) {
  const before = tr.before;
  const after = tr.doc;
  let i0 = 0;
  while (i0 < before.childCount && i0 < after.childCount && before.child(i0) === after.child(i0)) i0++;
  let e0 = before.childCount;
  let e1 = after.childCount;
  while (e0 > i0 && e1 > i0 && before.child(e0 - 1) === after.child(e1 - 1)) {
    e0--;
    e1--;
  }
  const { text, entries } = src;
  const edits = [];
  const news = [];
  for (let k = i0; k < e1; k++) news.push(after.child(k));
  const olds = [];
  for (let k = i0; k < e0; k++) olds.push({ node: before.child(k), entry: entries[k] });
  const lead = (from) => {
    let i = from;
    while (i > 0 && text[i - 1] === ' ' && from - i < 4) i--;
    return from - i <= 3 && (i === 0 || text[i - 1] === '\n') ? text.slice(i, from) : '';
  };
  const write = (nodes, origins, leadText) => {
    const out = kit.write(nodes, origins, leadText, src);
    return out ?? kit.serialize(nodes);
  };
  const origin = (o) => ({ text: text.slice(o.entry.from, o.entry.to), node: o.node, lead: lead(o.entry.from) });
  const anchorFor = (k) => (k < entries.length ? entries[k].from : k > 0 ? entries[k - 1].to : text.length);
  const insertAt = (at, md) => {
    const hasBefore = text.slice(0, at).trim() !== '';
    const hasAfter = text.slice(at).trim() !== '';
    const t = (hasBefore ? (/\n[ \t]*\n[ \t]*$/.test(text.slice(0, at)) ? '' : /\n[ \t]*$/.test(text.slice(0, at)) ? '\n' : '\n\n') : '') + md + (hasAfter ? (/^[ \t]*\n[ \t]*\n/.test(text.slice(at)) ? '' : '\n\n') : '');
    edits.push({ from: at, to: at, text: t });
  };
  // A block taken out goes with the blank lines before it (after it, when
  // it is the first).
  const cut = (from, to) => {
    let before = -1;
    for (const e of entries) if (e.md && e.to <= from) before = Math.max(before, e.to);
    for (const h of src.hidden) if (h.to <= from) before = Math.max(before, h.to);
    if (before >= 0 && /^\s*$/.test(text.slice(before, from))) return { from: before, to, text: '' };
    const m = /^\s*/.exec(text.slice(to));
    return { from, to: before < 0 && to + m[0].length < text.length ? to + m[0].length : to, text: '' };
  };
  if (e0 - i0 === e1 - i0) {
    // Node for node: each changed one is written in its own place.
    news.forEach((nw, j) => {
      const o = olds[j];
      if (vkey(nw) === vkey(o.node)) return;
      if (isVirtual(nw)) {
        // A block that showed as empty may hold definitions (a quote of
        // only `[x]: /u`): they stay, out of it, so the links to them do.
        const defs = o.entry.md ? nestedDefinitions(o.entry.md) : [];
        // (A definition cannot go on a paragraph's lines: a blank line parts them.)
        const parted = o.entry.from === 0 || /\n[ \t]*\n[ \t]*$/.test(text.slice(0, o.entry.from)) || /^\s*$/.test(text.slice(0, o.entry.from));
        if (defs.length) edits.push({ from: o.entry.from, to: o.entry.to, text: (parted ? '' : '\n') + defs.join('\n') });
        else if (o.entry.md) edits.push(cut(o.entry.from, o.entry.to));
        return;
      }
      if (!o.entry.md) insertAt(o.entry.from, write([nw], [], ''));
      else edits.push({ from: o.entry.from, to: o.entry.to, text: write([nw], [origin(o)], lead(o.entry.from)) });
    });
  } else {
    const kept = olds.filter((o) => o.entry.md);
    const written = news.filter((n) => !isVirtual(n));
    const same = kept.length === written.length && kept.every((o, j) => vkey(o.node) === vkey(written[j]));
    if (!same) {
      if (kept.length) {
        const from = kept[0].entry.from;
        const to = kept[kept.length - 1].entry.to;
        // Definitions between the blocks stay, after what replaces them.
        const defs = src.hidden.filter((h) => h.from >= from && h.to <= to).map((h) => text.slice(h.from, h.to));
        const md = written.length ? write(written, kept.map(origin), lead(from)) : '';
        const out = [md, ...defs].filter((t) => t !== '').join('\n\n');
        edits.push(out === '' ? cut(from, to) : { from, to, text: out });
      } else if (written.length) insertAt(anchorFor(i0), write(written, [], ''));
    }
  }
  edits.sort((a, b) => a.from - b.from);
  // The new nodes' entries, until they are read again: spans only.
  const newEntries = (map) => {
    if (e0 - i0 === e1 - i0) return olds.map((o) => ({ md: o.entry.md, from: map(o.entry.from, -1), to: map(o.entry.to, 1), stale: true }));
    const first = olds.find((o) => o.entry.md)?.entry;
    const last = [...olds].reverse().find((o) => o.entry.md)?.entry;
    const from = first ? map(first.from, -1) : map(anchorFor(i0), 1);
    const to = last ? map(last.to, 1) : from;
    return news.map(() => ({ md: null, from, to, stale: true }));
  };
  return { edits, lo: i0, hi: e0, newEntries };
}

// ---- Reading again ---------------------------------------------------------

/**
 * Reads the entries [a, b) of `src` (for document `doc`) again: entries
 * with their new mdast, and where the view shows something else than the
 * file now means, `pending` (the nodes to put in, see syncTransaction).
 * `caret`: the source offset of the caret after a typing change.
 */
export function reconcile(src, doc, [a, b], kit, { caret = null, typed = false, keepDeferred = false } = {}) {
  const { entries, hidden, text } = src;
  // The source blocks in text order: the nodes' (virtual ones aside) and
  // the hidden ones.
  const nodes = [];
  let hi = 0;
  let wa = -1;
  let wb = -1;
  for (let k = 0; k < entries.length; k++) {
    const e = entries[k];
    if (!e.md && !e.stale) continue;
    while (hi < hidden.length && hidden[hi].from < e.from) nodes.push({ ...hidden[hi], hiddenIndex: hi++ });
    if (k >= a && k < b) {
      if (wa < 0) wa = nodes.length;
      wb = nodes.length + 1;
    }
    nodes.push({ md: e.md, from: e.from, to: e.to, k });
  }
  while (hi < hidden.length) nodes.push({ ...hidden[hi], hiddenIndex: hi++ });
  // The part of a long document still being put in ends what can be read.
  if (src.tail !== null) nodes.push({ md: null, from: src.tail, to: text.length });
  // Hidden blocks an edit touched are read again too.
  for (let i = 0; i < nodes.length; i++) {
    if (!nodes[i].stale || nodes[i].hiddenIndex === undefined) continue;
    if (wa < 0) wa = wb = i;
    wa = Math.min(wa, i);
    wb = Math.max(wb, i + 1);
  }
  // Nothing to read in the range: its nodes are empty paragraphs.
  if (wa < 0) return src.with({ entries: reanchor([...entries]), pending: null, deferred: keepDeferred ? src.deferred : -1 });
  // What is read is read with the document's definitions; when it changes
  // them (a definition typed, or one taken out with its block), it is read
  // again with the new ones, so that no reference is read to a definition
  // the document no longer has (or missed for one it has now).
  let labels = src.labels();
  let r;
  let inRange;
  let p0;
  let p1;
  let mdBlocks;
  let base;
  for (let pass = 0; ; pass++) {
    r = reparseRange(text, nodes, wa, wb, kit.parse, labels);
    if (src.tail !== null) r.blocks = r.blocks.filter((m) => startOf(m) < src.tail);
    inRange = nodes.slice(r.i, r.j);
    const ks = inRange.filter((n) => n.k !== undefined).map((n) => n.k);
    // Editor nodes replaced: from the first to the last entry read (with the
    // empty paragraphs between them), or, with none, the place between.
    p0 = ks.length ? ks[0] : r.j < nodes.length && nodes[r.j].k !== undefined ? nodes[r.j].k : entries.length;
    p1 = ks.length ? ks[ks.length - 1] + 1 : p0;
    p0 = Math.min(p0, a);
    p1 = Math.max(p1, b);
    mdBlocks = r.blocks.filter((m) => m.type !== 'definition');
    const newHidden = r.blocks.filter((m) => m.type === 'definition').map((m) => ({ md: m, from: startOf(m), to: endOf(m) }));
    const oldHiddenIdx = inRange.filter((n) => n.hiddenIndex !== undefined).map((n) => n.hiddenIndex);
    const hiddenNext = [...hidden];
    if (oldHiddenIdx.length || newHidden.length) {
      const h0 = oldHiddenIdx.length ? oldHiddenIdx[0] : hidden.findIndex((h) => h.from >= (inRange[0]?.from ?? text.length));
      const at = h0 < 0 ? hidden.length : h0;
      hiddenNext.splice(at, oldHiddenIdx.length, ...newHidden);
    }
    // The document's definitions are found again only when those read changed.
    base = src.with({ hidden: hiddenNext });
    if (keyOfDefs(inRange.map((n) => n.md).filter(Boolean)) !== keyOfDefs(r.blocks)) base = base.with({ defs: base.with({ entries: spliceEntries(entries, p0, p1, mdBlocks), defs: null }).definitions() });
    const now = base.labels();
    if (pass > 1 || labelsKey(now) === labelsKey(labels)) break;
    // The blocks elsewhere that may refer to a label that came or went
    // are read again too: what they show depends on it.
    const changed = changedLabels(labels, now);
    labels = now;
    for (let i = 0; i < nodes.length; i++) {
      const n = nodes[i];
      if (n.k === undefined || (i >= wa && i < wb) || !n.md) continue;
      const lower = text.slice(n.from, n.to).toLowerCase();
      if (!lower.includes('[') || !changed.some((id) => mayRefer(lower, id))) continue;
      wa = Math.min(wa, i);
      wb = Math.max(wb, i + 1);
    }
  }
  const defNodes = base.definitionNodes();
  const fresh = mdBlocks.length ? kit.nodes(mdBlocks, text, defNodes) : [];
  if (fresh.length !== mdBlocks.length) throw new Error('the editor read a block into more or fewer nodes than it has');
  // The view as it is, empty paragraphs aside.
  const shown = [];
  for (let k = p0; k < p1; k++) if (!isVirtual(doc.child(k)) || entries[k].md) shown.push(k);
  const same = shown.length === fresh.length && shown.every((k, i) => vkey(doc.child(k)) === vkey(fresh[i]));
  let next;
  if (same) {
    const updated = [...entries];
    shown.forEach((k, i) => (updated[k] = { md: mdBlocks[i], from: startOf(mdBlocks[i]), to: endOf(mdBlocks[i]) }));
    for (let k = p0; k < p1; k++) if (!shown.includes(k)) updated[k] = { md: null, from: updated[k].from, to: updated[k].from };
    next = base.with({ entries: reanchor(updated), pending: null, deferred: -1 });
  } else {
    const pending = { from: p0, to: p1, nodes: fresh, blocks: mdBlocks, caret, typed };
    // Typed text that the file now reads as no text at all (a line that
    // is only "#", "- ", "```" or a definition) is shown as typed until the
    // person moves on, so that the caret stays in what they type: the
    // paragraph it was typed in shows its line of the file.
    if (typed && caret !== null && waits(fresh, mdBlocks, text, caret)) {
      const own = shown.filter((j) => entries[j].from <= caret);
      const k = own.length ? own[own.length - 1] : -1;
      const node = k >= 0 ? doc.child(k) : null;
      const plain = node && node.type.name === 'paragraph' && (node.childCount === 0 || (node.childCount === 1 && node.firstChild.isText && node.firstChild.marks.length === 0));
      // From where its text starts: a new paragraph's place is before the
      // blank line that goes with it.
      const lineStart = text.lastIndexOf('\n', caret - 1) + 1;
      const from = !plain ? -1 : entries[k].from < lineStart && text.slice(entries[k].from, lineStart).trim() === '' ? lineStart : entries[k].from;
      const nl = text.indexOf('\n', caret);
      const value = plain ? text.slice(from, nl < 0 ? text.length : nl) : '';
      // (It keeps the document's definitions as they were, hidden blocks
      // and all, until it is read.)
      if (plain && from <= caret && value !== '' && !value.includes('\n')) {
        const span = { start: { offset: from }, end: { offset: from + value.length } };
        const md = { type: 'paragraph', position: span, children: [{ type: 'text', value, position: span }] };
        if (node.textContent === value) {
          const updated = [...entries];
          updated[k] = { md, from, to: from + value.length };
          return base.with({ entries: updated, pending: null, deferred: k, hidden, defs: src.defs });
        }
        const para = node.type.create(node.attrs, node.type.schema.text(value), node.marks);
        return base.with({ entries, hidden, deferred: k, defs: src.defs, pending: { from: k, to: k + 1, nodes: [para], blocks: [md], caret, typed } });
      }
    }
    next = base.with(trimmed(base, entries, doc, shown, fresh, mdBlocks, pending));
  }
  return next;
}

// The nodes to put in, without those at either end that the view already
// shows as they are (they take their new blocks in place).
function trimmed(src, entries, doc, shown, fresh, blocks, pending) {
  const equal = (i, j) => vkey(doc.child(shown[i])) === vkey(fresh[j]);
  let n = 0;
  while (n < shown.length && n < fresh.length && equal(n, n)) n++;
  let m = 0;
  while (m < shown.length - n && m < fresh.length - n && equal(shown.length - 1 - m, fresh.length - 1 - m)) m++;
  if (n === 0 && m === 0) return { entries, pending, deferred: -1 };
  const updated = [...entries];
  const place = (i, j) => (updated[shown[i]] = { md: blocks[j], from: startOf(blocks[j]), to: endOf(blocks[j]) });
  for (let i = 0; i < n; i++) place(i, i);
  for (let i = 0; i < m; i++) place(shown.length - 1 - i, fresh.length - 1 - i);
  const from = n > 0 ? shown[n - 1] + 1 : pending.from;
  const to = m > 0 ? shown[shown.length - m] : pending.to;
  // Empty paragraphs left between kept nodes sit after the block before them.
  for (let k = pending.from; k < pending.to; k++) if ((k < from || k >= to) && !shown.includes(k)) updated[k] = { md: null, from: updated[k].from, to: updated[k].from };
  return { entries: reanchor(updated), pending: { ...pending, from, to, nodes: fresh.slice(n, fresh.length - m), blocks: blocks.slice(n, blocks.length - m) }, deferred: -1 };
}

function spliceEntries(entries, p0, p1, blocks) {
  return [...entries.slice(0, p0), ...blocks.map((m) => ({ md: m, from: startOf(m), to: endOf(m) })), ...entries.slice(p1)];
}

const labelsKey = (labels) => labels.map((d) => `${d.kind}:${d.id}`).sort().join('\n');

// The ids of the labels in one of `a` and `b` but not the other.
function changedLabels(a, b) {
  const ka = new Set(a.map((d) => `${d.kind}:${d.id}`));
  const kb = new Set(b.map((d) => `${d.kind}:${d.id}`));
  return [...a.filter((d) => !kb.has(`${d.kind}:${d.id}`)), ...b.filter((d) => !ka.has(`${d.kind}:${d.id}`))].map((d) => d.id);
}

// The definitions in `nodes` as a string: their labels, and where they lead.
function keyOfDefs(nodes) {
  const out = [];
  const visit = (n) => {
    if (n.type === 'definition') out.push(`d:${n.identifier}\u0001${n.url}\u0001${n.title ?? ''}`);
    else if (n.type === 'footnoteDefinition') out.push(`f:${n.identifier}`);
    if (n.children && n.type !== 'paragraph' && n.type !== 'heading') n.children.forEach(visit);
  };
  nodes.forEach(visit);
  return out.sort().join('\n');
}

// Whether typed text the file reads as no text would leave the caret in nothing.
// (It is in no block that shows, in one with no text, or on the opening
// line of a fenced code block, which has no place for the caret.)
function waits(fresh, blocks, text, caret) {
  const covers = (b) => startOf(b) <= caret && caret <= endOf(b) + /^[ \t]*/.exec(text.slice(endOf(b)))[0].length;
  const block = blocks.find(covers);
  if (!block) return true;
  if (block.type === 'code' && /^(?:`{3,}|~{3,})/.test(text.slice(startOf(block))) && !text.slice(startOf(block), caret).includes('\n')) return true;
  const place = placeOf(fresh, blocks, text, caret);
  return !place || !place.textblock || place.textblock.content.size === 0;
}

// Where source offset `at` is among top-level `nodes` (read from `blocks`):
// {index, pos (within the nodes, from 0), textblock, names}.
function placeOf(nodes, blocks, text, at) {
  if (!nodes.length) return null;
  let i = 0;
  for (let k = 0; k < blocks.length; k++) if (startOf(blocks[k]) <= at) i = k;
  let pos = 0;
  for (let k = 0; k < i; k++) pos += nodes[k].nodeSize;
  if (at > endOf(blocks[i]) && i + 1 >= blocks.length && !nodes[i].isTextblock) return { index: i, pos: pos + nodes[i].nodeSize, textblock: null, names: [] };
  return descend(nodes[i], blocks[i], 0, text, at, pos, i);
}

function descend(node, md, shift, text, at, pos, index) {
  if (node.isTextblock) {
    const map = md ? textblockMap(node, md, text, shift) : null;
    if (!map) return { index, pos: pos + 1 + node.content.size, textblock: node, names: [] };
    const p = map.positionAt(at);
    return { index, pos: pos + 1 + p.offset, textblock: node, names: p.names };
  }
  if (!node.childCount) return { index, pos, textblock: null, names: [] };
  const pairs = md ? pairChildren(node, md) : null;
  let pick = 0;
  if (pairs) {
    for (let i = 0; i < pairs.length; i++) if (pairs[i] && startOf(pairs[i]) + shift <= at) pick = i;
    // Where one child ends the next begins (a table's pipe): the caret
    // before it is in the one before.
    let before = pick - 1;
    while (before >= 0 && !pairs[before]) before--;
    if (before >= 0 && pairs[pick] && startOf(pairs[pick]) + shift === at && endOf(pairs[before]) + shift >= at) pick = before;
  }
  let p = pos + 1;
  for (let i = 0; i < pick; i++) p += node.child(i).nodeSize;
  return descend(node.child(pick), pairs?.[pick] ?? null, shift, text, at, p, index);
}

/** The position of source offset `at` in `doc`: {pos, names}, or null. */
export function positionOf(doc, src, at) {
  const { entries } = src;
  let k = -1;
  for (let i = 0; i < entries.length; i++) {
    if (!entries[i].md) continue;
    if (entries[i].from <= at) k = i;
    else break;
  }
  if (k < 0) k = entries.findIndex((e) => e.md);
  if (k < 0) return { pos: 0, names: [] };
  let pos = 0;
  for (let i = 0; i < k; i++) pos += doc.child(i).nodeSize;
  const e = entries[k];
  const r = descend(doc.child(k), e.md, e.from - startOf(e.md), src.text, at, pos, k);
  return r;
}

/**
 * The transaction that puts the nodes of `src.pending` in the view.
 * `later`: the nodes were read after the change that made them (a block
 * shown as typed, read when the caret moves on), so the last undo step,
 * which counted the nodes shown then, counts these.
 */
export function syncTransaction(state, src, kit, { later = false } = {}) {
  const { pending } = src;
  if (!pending) return null;
  const { doc } = state;
  let from = 0;
  for (let k = 0; k < pending.from; k++) from += doc.child(k).nodeSize;
  let to = from;
  for (let k = pending.from; k < pending.to; k++) to += doc.child(k).nodeSize;
  // Blocks keep the group they are drawn in.
  const marks = pending.from < doc.childCount ? doc.child(pending.from).marks : pending.from > 0 ? doc.child(pending.from - 1).marks : [];
  const nodes = pending.nodes.map((n) => (marks.length ? n.mark(marks) : n));
  const tr = state.tr.replaceWith(from, to, nodes);
  let entries = spliceEntries(src.entries, pending.from, pending.to, pending.blocks);
  // A document cannot be empty: the paragraph it is given has no source.
  while (entries.length < tr.doc.childCount) entries.splice(pending.from + pending.blocks.length, 0, { md: null, from: 0, to: 0 });
  entries = reanchor(entries);
  let next = src.with({ entries, pending: null });
  if (later) next = next.with({ history: resized(src, doc, pending.from, pending.to, tr.doc.childCount - doc.childCount) });
  if (pending.caret !== null) {
    const place = positionOf(tr.doc, next, pending.caret);
    if (place) {
      const sel = TextSelection.near(tr.doc.resolve(Math.min(place.pos, tr.doc.content.size)));
      tr.setSelection(sel);
      if (sel.empty && sel.$head.parent.isTextblock) tr.setStoredMarks(sel.$head.marks().filter((m) => place.names.includes(m.type.name)));
      return tr.setMeta(sourceKey, { state: next.with({ caret: sel.empty ? { pos: sel.head, at: pending.caret, names: place.names, deleted: !pending.typed } : null }) }).setMeta('addToHistory', false);
    }
  }
  return tr.setMeta(sourceKey, { state: next }).setMeta('addToHistory', false);
}

