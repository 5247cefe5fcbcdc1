// Undo and redo over the file's text. An undo step puts back the text a
// change replaced and the top-level nodes that showed it, so that what undo
// gives is byte for byte what was there, whatever the change wrote. Typing
// in one place within half a second is one step; a text the session puts in
// (another version taken, a restore) is a step of its own when it asks for
// one, and carries the session's base along (see Source.base).
import { Selection, TextSelection } from '@milkdown/kit/prose/state';
import { sourceKey } from './source.js';

const GROUP_DELAY = 500;
const LIMIT = 200;

// A copy that does not hold the whole text it was cut from.
const own = (s) => (s.length > 64 ? JSON.parse(JSON.stringify(s)) : s);

function rangeOf(entries, a, b, textLength) {
  const ta = a > 0 ? entries[a - 1].to : 0;
  const tb = b < entries.length ? entries[b].from : textLength;
  return [ta, Math.max(ta, tb)];
}

export const history = {
  /**
   * The history of `next` (the state after person's transaction `tr` on
   * `src`): a new step, or the last one grown.
   */
  record(next, tr, src, oldState) {
    if (tr.getMeta('addToHistory') === false) return next;
    const info = next.changed;
    if (!info) return next;
    const { lo, hi, count } = info;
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
    const [ta, tb] = rangeOf(src.entries, x0, b, src.text.length);
    const delta = next.text.length - src.text.length;
    const now = Date.now();
    const { done } = src.history;
    const last = done[done.length - 1];
    if (last && !last.full && now - last.time < GROUP_DELAY && x0 >= last.a && b <= last.a + last.afterCount && ta >= last.ta && tb <= last.ta + last.afterLen) {
      const merged = { ...last, afterCount: last.afterCount + (afterCount - (b - x0)), afterLen: last.afterLen + delta, time: now };
      return next.with({ history: { done: [...done.slice(0, -1), merged], undone: [] }, changed: null });
    }
    const nodes = [];
    for (let k = x0; k < b; k++) nodes.push(tr.before.child(k));
    const step = {
      a: x0,
      nodes,
      entries: src.entries.slice(x0, b),
      afterCount,
      ta,
      text: own(src.text.slice(ta, tb)),
      afterLen: tb - ta + delta,
      hidden: src.hidden.filter((h) => h.from >= ta && h.to <= tb),
      crs: src.envelope.crs.filter((c) => c >= ta && c < tb),
      selection: oldState.selection.toJSON(),
      time: now,
    };
    return next.with({ history: { done: [...done, step].slice(-LIMIT), undone: [] }, changed: null });
  },

  /**
   * What stays undoable when another text replaces `before`'s without a
   * step of its own (`next`, by transaction `tr`): the latest steps, as
   * long as they lie before the first place the texts differ.
   */
  keptBefore(before, next, tr) {
    const a = before.text;
    const b = next.text;
    let same = 0;
    while (same < a.length && same < b.length && a.charCodeAt(same) === b.charCodeAt(same)) same++;
    const first = tr.steps.length ? tr.before.resolve(Math.min(tr.steps[0].from, tr.before.content.size)).index(0) : tr.before.childCount;
    const kept = [];
    for (let i = before.history.done.length - 1; i >= 0; i--) {
      const step = before.history.done[i];
      if (step.full || step.ta + step.afterLen > same || step.a + step.afterCount > first) break;
      kept.unshift(step);
    }
    return { done: kept, undone: [] };
  },

  /** A step for a whole new text put in (`before`: the state it replaces, `doc` its document). */
  reset(next, before, doc, selection) {
    const step = { full: true, source: before.with({ history: null, pending: null }), content: doc.content, selection: selection.toJSON(), time: 0 };
    return next.with({ history: { done: [...before.history.done, step].slice(-LIMIT), undone: [] } });
  },
};

// The transaction that takes `state` back over `step`, and the step that
// takes it forward again.
function revert(state, step) {
  const src = sourceKey.getState(state);
  const { doc } = state;
  if (step.full) {
    const tr = state.tr.replaceWith(0, doc.content.size, step.content);
    const back = { full: true, source: src.with({ history: null, pending: null }), content: doc.content, selection: state.selection.toJSON(), time: 0 };
    return { tr, source: step.source, back };
  }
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
  const tr = state.tr.replaceWith(from, to, step.nodes);
  const source = src.with({ text, entries, hidden, envelope: { ...src.envelope, crs }, pending: null, deferred: -1 });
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
