// Groups of top-level blocks, so that a long document costs the browser what
// a short one does. Only the groups on screen are laid out and painted
// (content-visibility in editor.css), and a keystroke lays out the blocks of
// one group and the list of groups instead of every block of the document.
//
// A group is a mark on each of its top-level nodes: ProseMirror draws
// neighbouring nodes that carry the same mark inside one element. The mark
// means nothing in Markdown: it is never read from or written to a file.
import { nodesCtx, schemaTimerCtx } from '@milkdown/kit/core';
import { createTimer } from '@milkdown/kit/ctx';
import { $markSchema, $prose } from '@milkdown/kit/utils';
import { Plugin, PluginKey } from '@milkdown/kit/prose/state';

export const GROUP = 'scribbetGroup';

// About this many blocks a group: a keystroke then lays out about
// (blocks / size + size) boxes.
const SIZE = 64;

export const groupSchema = $markSchema(GROUP, () => ({
  attrs: { id: { default: 0 }, size: { default: 0 } },
  parseDOM: [],
  // The size is a first guess of the group's height, in ems, until the
  // browser has laid it out once and remembers it.
  toDOM: (mark) => ['div', { class: 'scribbet-group', style: `contain-intrinsic-size: auto ${mark.attrs.size}em` }, 0],
  parseMarkdown: { match: () => false, runner: () => {} },
  toMarkdown: { match: (mark) => mark.type.name === GROUP, runner: () => {} },
}));

/**
 * Lets every node that holds blocks hold grouped ones: a command may move a
 * top-level block into a quote or a list item (a step that puts a node with
 * a mark its new parent does not allow fails), and the mark is then dropped
 * by groupKeeper.
 */
export const groupsAllowed = (ctx) => {
  const timer = createTimer('scribbetGroupsAllowed');
  ctx.record(timer);
  ctx.update(schemaTimerCtx, (timers) => timers.concat(timer));
  return async () => {
    // Every node spec is in once the other schema timers are done.
    await Promise.all(ctx.get(schemaTimerCtx).filter((t) => t !== timer).map((t) => ctx.wait(t)));
    ctx.update(nodesCtx, (nodes) =>
      nodes.map(([id, spec]) =>
        holdsBlocks(spec) ? [id, { ...spec, marks: spec.marks ? `${spec.marks} ${GROUP}` : GROUP }] : [id, spec],
      ),
    );
    ctx.done(timer);
  };
};

const holdsBlocks = (spec) => !!spec.content && !/inline|text/.test(spec.content);

// Vertical margins (in ems of the text) the stylesheet gives a top-level
// block: a group's last block loses its bottom margin (a group keeps its
// children's margins inside), so a group should end where the next block's
// top margin is at least as large, and the gap stays as it would be.
function margins(node) {
  switch (node.type.name) {
    case 'heading': {
      const size = [2, 1.5, 1.25, 1, 1, 1][node.attrs.level - 1];
      return [1.4 * size, 0.5 * size];
    }
    case 'paragraph':
      return [0.6, 0.6];
    case 'blockquote':
      return [0.8, 0.8];
    case 'hr':
      return [1.5, 1.5];
    default:
      return [1, 1];
  }
}

/** A rough height of a top-level node in ems, before the browser measures it. */
function estimate(node) {
  let lines = 0;
  node.descendants((n) => {
    if (!n.isTextblock) return true;
    lines += Math.max(1, Math.ceil(n.content.size / 80));
    return false;
  });
  return Math.max(1, lines) * 1.6 + 1;
}

/**
 * Gives the top-level nodes `nodes` (which follow `state.count` nodes already
 * grouped) their group marks; `state` carries on across calls, so a
 * document can be grouped in parts as it comes in. Gives the new nodes.
 */
export function groupNodes(nodes, type, state = { count: 0, id: 0, open: [] }) {
  const out = [];
  const close = () => {
    if (state.open.length === 0) return;
    const size = Math.round(state.open.reduce((s, n) => s + estimate(n), 0));
    const mark = type.create({ id: state.id++, size });
    for (const n of state.open) out.push(n.mark(mark.addToSet(n.marks)));
    state.open = [];
  };
  for (const node of nodes) {
    const open = state.open;
    if (open.length >= SIZE) {
      const fits = margins(node)[0] >= margins(open[open.length - 1])[1];
      if (fits || open.length >= 2 * SIZE) close();
    }
    state.open.push(node);
    state.count++;
  }
  return { nodes: out, state, flush: () => (close(), out) };
}

/** All of `nodes` grouped (a document too short to gain from it is left as it is). */
export function groupAll(nodes, type) {
  if (nodes.length < 2 * SIZE) return nodes;
  const g = groupNodes(nodes, type);
  return g.flush();
}

/**
 * Keeps the marks where they help: a new top-level node next to a group
 * joins it (so that no loose block sits between two groups with its margins
 * doubled), and a node that moved into another block loses its mark.
 */
export const groupKeeper = $prose(
  () =>
    new Plugin({
      key: new PluginKey('scribbetGroups'),
      appendTransaction(trs, oldState, state) {
        // Documents put in whole (loading, another version) come grouped.
        if (oldState.doc === state.doc || trs.every((tr) => tr.getMeta('addToHistory') === false)) return null;
        const type = state.schema.marks[GROUP];
        const { doc } = state;
        const from = oldState.doc.content.findDiffStart(doc.content);
        if (from == null) return null;
        const diff = oldState.doc.content.findDiffEnd(doc.content);
        const to = diff ? Math.max(diff.b, from) : doc.content.size;
        let tr = null;
        const $from = doc.resolve(from);
        const first = Math.max(0, $from.index(0) - 1);
        const last = Math.min(doc.childCount - 1, doc.resolve(Math.min(to, doc.content.size)).index(0) + 1);
        let pos = $from.posAtIndex(first, 0);
        for (let i = first; i <= last; i++) {
          const node = doc.child(i);
          const own = type.isInSet(node.marks);
          if (!own) {
            const near = (i > 0 && type.isInSet(doc.child(i - 1).marks)) || (i + 1 < doc.childCount && type.isInSet(doc.child(i + 1).marks));
            if (near) (tr ??= state.tr).addNodeMark(pos, near);
          }
          node.descendants((child, at) => {
            if (child.isInline) return false;
            if (type.isInSet(child.marks)) (tr ??= state.tr).removeNodeMark(pos + 1 + at, type);
            return true;
          });
          pos += node.nodeSize;
        }
        return tr && tr.setMeta('addToHistory', false);
      },
    }),
);
