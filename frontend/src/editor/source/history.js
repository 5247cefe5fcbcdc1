// Undo and redo over the file's text. An undo step puts back the text a
// change replaced and the top-level nodes that showed it, so that what undo
// gives is byte for byte what was there, whatever the change wrote. Typing
// in one place within half a second is one step; a text the session puts in
// (another version taken, a restore) is a step of its own when it asks for
// one; when it does not, the steps on either side of what it changed stay.
import { Selection, TextSelection } from '@milkdown/kit/prose/state';
import { rangeAround, sourceKey } from './source.js';

const GROUP_DELAY = 500;
const LIMIT = 200;

// A copy that does not hold the whole text it was cut from.
const own = (s) => (s.length > 64 ? JSON.parse(JSON.stringify(s)) : s);

// The step that takes `next` (made from `src`, whose document was
// `beforeDoc`) back to `src`: the top-level nodes [x0, b) of `src` and the
// text they spanned. `info`: {lo, hi, count} (entries [lo, hi) of `src`
// became `count` entries of `next`).
function stepFor(next, src, beforeDoc, selection, { lo, hi, count }) {
  let x0 = lo;
  let x1 = lo + count;
  const p = next.pending;
  if (p) {
    x0 = Math.min(x0, p.from);
    x1 = Math.max(x1, p.to);
  }
  const grow = count - (hi - lo);
  const b = x1 - grow; // in the document before
  const afterCount = x1 - x0 + (p ? p.nodes.length - (p.to - p.from) : 0);
  const [ta, tb] = rangeAround(src.entries, x0, b, src.text.length);
  const delta = next.text.length - src.text.length;
  const nodes = [];
  for (let k = x0; k < b; k++) nodes.push(beforeDoc.child(k));
  return {
    a: x0,
    nodes,
    entries: src.entries.slice(x0, b),
    afterCount,
    ta,
    text: own(src.text.slice(ta, tb)),
    afterLen: tb - ta + delta,
    hidden: src.hidden.filter((h) => h.from >= ta && h.to <= tb),
    crs: src.envelope.crs.filter((c) => c >= ta && c < tb),
    selection: selection.toJSON(),
    time: Date.now(),
  };
}

const shiftSpan = (d) => (e) => ({ ...e, from: e.from + d, to: e.to + d });

export const history = {
  /**
   * The history of `next` (the state after person's transaction `tr` on
   * `src`): a new step, or the last one grown.
   */
  record(next, tr, src, oldState) {
    if (tr.getMeta('addToHistory') === false) return next;
    const info = next.changed;
    if (!info) return next;
    const step = stepFor(next, src, tr.before, oldState.selection, info);
    const { done } = src.history;
    const last = done[done.length - 1];
    const b = step.a + step.nodes.length;
    const tb = step.ta + step.text.length;
    if (last && !last.put && step.time - last.time < GROUP_DELAY && step.a >= last.a && b <= last.a + last.afterCount && step.ta >= last.ta && tb <= last.ta + last.afterLen) {
      const merged = { ...last, afterCount: last.afterCount + (step.afterCount - step.nodes.length), afterLen: last.afterLen + (step.afterLen - step.text.length), time: step.time };
      return next.with({ history: { done: [...done.slice(0, -1), merged], undone: [] }, changed: null });
    }
    return next.with({ history: { done: [...done, step].slice(-LIMIT), undone: [] }, changed: null });
  },

  /** A step of its own for a change made as text edits (Enter, a paste): see stepFor. */
  push(next, src, beforeDoc, selection, info) {
    const step = stepFor(next, src, beforeDoc, selection, info);
    return next.with({ history: { done: [...src.history.done, step].slice(-LIMIT), undone: [] }, changed: null });
  },

  /**
   * A step of its own for a text put in from elsewhere (`next`, made from
   * `src` whose document was `beforeDoc`): undo brings back what it
   * replaced, with the front matter `src` had.
   */
  put(next, src, beforeDoc, selection, info) {
    const step = { ...stepFor(next, src, beforeDoc, selection, info), put: true, prefix: src.envelope.prefix, eol: src.envelope.eol, time: 0 };
    return next.with({ history: { done: [...src.history.done, step].slice(-LIMIT), undone: [] }, changed: null });
  },

  /**
   * What stays undoable when a text put in from elsewhere without a step
   * of its own (`next`, made from `src` as for put) changes `edit` ({from,
   * to, text} of the text of `src`): the latest steps that lie on one side
   * of it, moved past it. Redo is dropped.
   */
  rebase(next, src, edit, info) {
    const { a, nodes, afterCount } = stepFor(next, src, { child: () => null }, { toJSON: () => null }, info);
    const kept = [];
    let e = { from: edit.from, to: edit.to, d: edit.text.length - (edit.to - edit.from), lo: a, hi: a + nodes.length, dn: afterCount - nodes.length };
    for (let i = src.history.done.length - 1; i >= 0; i--) {
      const s = src.history.done[i];
      const te = s.ta + s.afterLen;
      const ne = s.a + s.afterCount;
      if (e.to < s.ta && e.hi <= s.a) {
        // Before the step: the step moves.
        kept.unshift({ ...s, ta: s.ta + e.d, a: s.a + e.dn, entries: s.entries.map(shiftSpan(e.d)), hidden: s.hidden.map(shiftSpan(e.d)), crs: s.crs.map((c) => c + e.d) });
      } else if (e.from > te && e.lo >= ne) {
        // After it: the change moves where the step is undone.
        kept.unshift(s);
        const dt = s.text.length - s.afterLen;
        const dn = s.nodes.length - s.afterCount;
        e = { ...e, from: e.from + dt, to: e.to + dt, lo: e.lo + dn, hi: e.hi + dn };
      } else break;
    }
    return { done: kept, undone: [] };
  },
};

// The transaction that takes `state` back over `step`, and the step that
// takes it forward again.
function revert(state, step) {
  const src = sourceKey.getState(state);
  const { doc } = state;
  let from = 0;
  for (let k = 0; k < step.a; k++) from += doc.child(k).nodeSize;
  let to = from;
  const now = [];
  for (let k = step.a; k < step.a + step.afterCount; k++) {
    now.push(doc.child(k));
    to += doc.child(k).nodeSize;
  }
  const { ta } = step;
  const te = ta + step.afterLen;
  const delta = step.text.length - step.afterLen;
  const text = src.text.slice(0, ta) + step.text + src.text.slice(te);
  const move = (e) => ({ ...e, from: e.from + delta, to: e.to + delta });
  const entries = [...src.entries.slice(0, step.a), ...step.entries, ...src.entries.slice(step.a + step.afterCount).map(move)];
  const hidden = [...src.hidden.filter((h) => h.to <= ta && h.from < ta), ...step.hidden, ...src.hidden.filter((h) => h.from >= te).map(move)];
  const crs = [...src.envelope.crs.filter((c) => c < ta), ...step.crs, ...src.envelope.crs.filter((c) => c >= te).map((c) => c + delta)];
  const back = {
    a: step.a,
    nodes: now,
    entries: src.entries.slice(step.a, step.a + step.afterCount),
    afterCount: step.nodes.length,
    ta,
    text: own(src.text.slice(ta, te)),
    afterLen: step.text.length,
    hidden: src.hidden.filter((h) => h.from >= ta && h.to <= te),
    crs: src.envelope.crs.filter((c) => c >= ta && c < te),
    selection: state.selection.toJSON(),
    time: 0,
  };
  // A text put in from elsewhere brings its front matter back.
  let envelope = { ...src.envelope, crs };
  if (step.put) {
    Object.assign(back, { put: true, prefix: src.envelope.prefix, eol: src.envelope.eol });
    envelope = { prefix: step.prefix, eol: step.eol, crs };
  }
  const tr = from === to && !step.nodes.length ? state.tr : state.tr.replaceWith(from, to, step.nodes);
  const source = src.with({ text, entries, hidden, envelope, pending: null, deferred: -1, defs: null });
  return { tr, source, back };
}

function go(state, dispatch, fromKey, toKey) {
  const src = sourceKey.getState(state);
  const list = src.history[fromKey];
  if (!list.length) return false;
  if (!dispatch) return true;
  const step = list[list.length - 1];
  const { tr, source, back } = revert(state, step);
  const historyNext = { [fromKey]: list.slice(0, -1), [toKey]: [...src.history[toKey], back] };
  const next = source.with({ history: historyNext, changed: null, caret: null });
  try {
    tr.setSelection(Selection.fromJSON(tr.doc, step.selection));
  } catch {
    tr.setSelection(TextSelection.near(tr.doc.resolve(Math.min(tr.doc.content.size, state.selection.from))));
  }
  dispatch(tr.setMeta(sourceKey, { state: next }).setMeta('addToHistory', false).scrollIntoView());
  return true;
}

/** Undo, as a command. */
export const undo = (state, dispatch) => go(state, dispatch, 'done', 'undone');
/** Redo, as a command. */
export const redo = (state, dispatch) => go(state, dispatch, 'undone', 'done');
