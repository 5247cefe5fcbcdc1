// ```mermaid code blocks shown as their diagram (Mermaid, loaded when a note
// first has one); the code shows as typed while the caret is in the block
// or after a click on the diagram, with the diagram drawn below it.
import { $prose } from '@milkdown/kit/utils';
import { TextSelection } from '@milkdown/kit/prose/state';
import { Decoration } from '@milkdown/kit/prose/view';
import { scanPlugin } from './inline-scan.js';

let mermaid = null;
let loading = null;
let ids = 0;
const dark = () => globalThis.matchMedia?.('(prefers-color-scheme: dark)').matches;

function loadMermaid() {
  loading ??= import('mermaid').then((m) => {
    mermaid = m.default;
    mermaid.initialize({ startOnLoad: false, securityLevel: 'strict', theme: dark() ? 'dark' : 'default' });
    return mermaid;
  });
  return loading;
}

async function draw(el, code) {
  try {
    const m = mermaid ?? (await loadMermaid());
    const { svg } = await m.render(`mermaid-${++ids}`, code);
    el.innerHTML = svg;
  } catch (err) {
    el.replaceChildren(Object.assign(document.createElement('span'), { className: 'mermaid-error', textContent: `The diagram cannot be drawn: ${err.message ?? err}` }));
  }
}

const isMermaid = (node) => String(node.attrs.language ?? '').trim().toLowerCase() === 'mermaid';

/** The plugin drawing Mermaid diagrams. */
export function mermaidPlugins() {
  const decorate = (node, pos) => {
    if (!isMermaid(node)) return [];
    const code = node.textContent;
    const end = pos + node.nodeSize;
    return [
      Decoration.node(pos, end, { class: 'mermaid-block' }, { mermaid: true }),
      Decoration.widget(
        end - 1,
        (view) => {
          const el = document.createElement('span');
          el.className = 'mermaid-view';
          el.contentEditable = 'false';
          el.title = 'Click to edit the diagram';
          el.textContent = 'Drawing the diagram…';
          el.addEventListener('mousedown', (e) => {
            e.preventDefault();
            view.dispatch(view.state.tr.setSelection(TextSelection.near(view.state.doc.resolve(pos + 1))));
            view.focus();
          });
          draw(el, code);
          return el;
        },
        { side: 1, key: `mermaid:${code}`, ignoreSelection: true },
      ),
    ];
  };
  const { key, plugin } = scanPlugin('mermaid', null, {
    codeBlocks: decorate,
    props: {
      decorations(state) {
        const set = key.getState(state);
        const { from, to } = state.selection;
        const editing = set.find(from, to, (spec) => spec.mermaid).filter((d) => from > d.from && to < d.to);
        return editing.length ? set.add(state.doc, editing.map((d) => Decoration.node(d.from, d.to, { class: 'mermaid-editing' }))) : set;
      },
    },
  });
  return [$prose(() => plugin)];
}
