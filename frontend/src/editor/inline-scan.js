// Decorations made from the text of each textblock, kept up to date by
// looking again only at the blocks a change touched (a keystroke in a long
// note costs what it costs in a short one). Decorations never change the
// document: what they show is the text as it is.
import { Plugin, PluginKey } from '@milkdown/kit/prose/state';
import { DecorationSet } from '@milkdown/kit/prose/view';

const OBJECT = '\uFFFC';

/**
 * The text of textblock `node` with one character per position: a line
 * break is "\n", text in a code span and every other inline node that is
 * not text become U+FFFC, so offset i is at document position `start + i`
 * (start: the block's content).
 */
export function blockText(node) {
  let out = '';
  node.forEach((child) => {
    if (child.isText && !child.marks.some((m) => m.type.spec.code)) out += child.text;
    else if (child.type.name === 'hardbreak') out += '\n';
    else out += OBJECT.repeat(child.nodeSize);
  });
  return out;
}

/** The ranges of `tr`'s new document that its steps changed, as [from, to] pairs. */
export function changedRanges(tr) {
  const ranges = [];
  const maps = tr.mapping.maps;
  maps.forEach((map, i) => {
    map.forEach((_oldFrom, _oldTo, from, to) => {
      let a = from;
      let b = to;
      for (let j = i + 1; j < maps.length; j++) {
        a = maps[j].map(a, -1);
        b = maps[j].map(b, 1);
      }
      ranges.push([a, b]);
    });
  });
  return ranges;
}

/**
 * A plugin whose decorations come from `decorate(node, start, text)` for
 * every textblock outside code blocks (start: the position of its content;
 * text: blockText), and from `codeBlocks(node, pos)` for code blocks. The meta `{refresh: true}` under the plugin's key makes
 * all of them again (what they depend on beyond the text changed).
 * `props` are more plugin props; their `decorations` may use `key.getState`.
 */
export function scanPlugin(name, decorate, { props = {}, view, codeBlocks = null } = {}) {
  const key = new PluginKey(name);
  const blockDecorations = (node, pos) => {
    if (node.type.spec.code) return codeBlocks ? codeBlocks(node, pos) : [];
    return decorate ? decorate(node, pos + 1, blockText(node)) : [];
  };
  const all = (doc) => {
    const decos = [];
    doc.descendants((node, pos) => {
      if (!node.isTextblock) return true;
      for (const d of blockDecorations(node, pos)) decos.push(d);
      return false;
    });
    return DecorationSet.create(doc, decos);
  };
  const plugin = new Plugin({
    key,
    state: {
      init: (_config, state) => all(state.doc),
      apply(tr, set, _old, state) {
        if (tr.getMeta(key)?.refresh) return all(state.doc);
        if (!tr.docChanged) return set;
        let next = set.map(tr.mapping, tr.doc);
        const seen = new Set();
        for (const [from, to] of changedRanges(tr)) {
          const a = Math.max(0, Math.min(from, tr.doc.content.size));
          const b = Math.max(a, Math.min(to, tr.doc.content.size));
          tr.doc.nodesBetween(a, b, (node, pos) => {
            if (!node.isTextblock) return true;
            if (seen.has(pos)) return false;
            seen.add(pos);
            const end = pos + node.nodeSize;
            next = next.remove(next.find(pos, end).filter((d) => d.from >= pos && d.to <= end && !(d.from === d.to && (d.from === pos || d.from === end))));
            next = next.add(tr.doc, blockDecorations(node, pos));
            return false;
          });
        }
        return next;
      },
    },
    props: { decorations: (state) => key.getState(state), ...props },
    view,
  });
  return { key, plugin };
}

/** Makes the decorations of `key`'s scanPlugin in `view` again. */
export function rescan(view, key) {
  view.dispatch(view.state.tr.setMeta(key, { refresh: true }).setMeta('addToHistory', false));
}
