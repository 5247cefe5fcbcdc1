// Keeps the labels of ordered list items ("1.", "2.", ...) and their list
// type current, like Milkdown's own plugin, but only in the part of the
// document a change touched: walking the whole of a large document after
// every keystroke costs more than the keystroke.
import { Plugin, PluginKey } from '@milkdown/kit/prose/state';

function changedRange(prev, next) {
  const from = prev.content.findDiffStart(next.content);
  if (from == null) return null;
  const diff = prev.content.findDiffEnd(next.content);
  if (!diff) return null;
  return { from, to: Math.max(diff.b, from) };
}

export function listOrderPlugin() {
  return new Plugin({
    key: new PluginKey('scribbetListOrder'),
    appendTransaction(trs, oldState, state) {
      if (oldState.doc === state.doc || trs.some((tr) => tr.getMeta('addToHistory') === false || !tr.isGeneric)) return null;
      const range = changedRange(oldState.doc, state.doc);
      if (!range) return null;
      const { schema } = state;
      const ordered = schema.nodes.ordered_list;
      const bullet = schema.nodes.bullet_list;
      let tr = null;
      const fixItems = (list, pos, order) => {
        list.forEach((item, offset, index) => {
          const label = `${index + order}.`;
          if (item.attrs.label !== label || item.attrs.listType !== 'ordered') {
            tr ??= state.tr;
            tr.setNodeMarkup(pos + 1 + offset, undefined, { ...item.attrs, label, listType: 'ordered' });
          }
        });
      };
      const to = Math.min(range.to + 1, state.doc.content.size);
      state.doc.nodesBetween(range.from, to, (node, pos) => {
        if (node.type === ordered) fixItems(node, pos, node.attrs.order ?? 1);
        else if (node.type === bullet && node.firstChild?.attrs.listType === 'ordered') {
          tr ??= state.tr;
          tr.setNodeMarkup(pos, ordered, { spread: node.attrs.spread });
          fixItems(node, pos, 1);
        }
        return node.isBlock && !node.isTextblock;
      });
      return tr && tr.setMeta('addToHistory', false);
    },
  });
}
