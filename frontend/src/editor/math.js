// `$…$` and `$$…$$` shown typeset (KaTeX, loaded when a note first has
// math), the source hidden until the caret is in it or the formula is
// clicked, when it shows as typed. Decorations only: the text stays as it is.
import { $prose } from '@milkdown/kit/utils';
import { TextSelection } from '@milkdown/kit/prose/state';
import { Decoration } from '@milkdown/kit/prose/view';
import { scanPlugin } from './inline-scan.js';

/**
 * The formulas of `text`: [{start, end, tex, display}]. `$$…$$` is display
 * math; `$…$` is inline when the `$` after the opening one is not a space
 * and the closing one follows no space and precedes no digit (so "$5 and
 * $6" is no formula); `\$` is no delimiter.
 */
export function findMath(text) {
  const out = [];
  if (!text.includes('$')) return out;
  const re = /\$\$([^]+?)\$\$|\$(?!\s)((?:\\.|[^$\\\n])+?)(?<!\s)\$(?!\d)/g;
  for (let m; (m = re.exec(text)); ) {
    if (m.index > 0 && text[m.index - 1] === '\\') {
      re.lastIndex = m.index + 1;
      continue;
    }
    const display = m[1] !== undefined;
    const tex = display ? m[1] : m[2];
    if (tex.trim() === '' || tex.includes('\uFFFC')) continue;
    out.push({ start: m.index, end: m.index + m[0].length, tex, display });
  }
  return out;
}

/** CommonMark's backslash escapes of ASCII punctuation, read as the text they give. */
const unescape = (s) => s.replace(/\\([!-/:-@[-`{-~])/g, '$1');

/**
 * The formulas of a file's source by the text the editor shows for them
 * (escapes read), to typeset what was written: `\{` in the file is `{` in
 * the editor's text but `\{` to TeX.
 */
export function sourceFormulas(source) {
  const map = new Map();
  for (const f of findMath(source)) {
    const shown = unescape(f.tex);
    if (!map.has(shown)) map.set(shown, f.tex);
  }
  return map;
}

let katex = null;
let katexLoading = null;
function loadKatex() {
  katexLoading ??= Promise.all([import('katex'), import('katex/dist/katex.min.css')]).then(([m]) => (katex = m.default));
  return katexLoading;
}

function typeset(el, tex, display) {
  const draw = () => {
    try {
      katex.render(tex, el, { displayMode: display, throwOnError: false, output: 'htmlAndMathml' });
    } catch (err) {
      el.textContent = tex;
      el.title = err.message;
    }
  };
  if (katex) draw();
  else {
    el.textContent = tex;
    loadKatex().then(draw, () => {});
  }
}

/**
 * The plugin for math ({plugins, key}); `source()` gives the file's text
 * (for the formulas as written).
 */
export function mathPlugins({ source = () => '' } = {}) {
  let formulas = { text: null, map: new Map() };
  const written = (tex) => {
    const text = source() ?? '';
    if (formulas.text !== text) formulas = { text, map: sourceFormulas(text) };
    return formulas.map.get(tex) ?? tex;
  };
  const decorateMath = (_node, start, text) => {
    const out = [];
    for (const f of findMath(text)) {
      const from = start + f.start;
      const to = start + f.end;
      const tex = written(f.tex);
      const widget = Decoration.widget(
        from,
        (view) => {
          const el = document.createElement(f.display ? 'div' : 'span');
          el.className = f.display ? 'math-view math-display' : 'math-view';
          el.title = 'Click to edit the formula';
          el.addEventListener('mousedown', (e) => {
            e.preventDefault();
            const pos = view.state.doc.resolve(Math.min(from + (f.display ? 2 : 1), view.state.doc.content.size));
            view.dispatch(view.state.tr.setSelection(TextSelection.near(pos)));
            view.focus();
          });
          typeset(el, tex, f.display);
          return el;
        },
        { side: -1, key: `math:${f.display}:${tex}`, math: { from, to }, ignoreSelection: true },
      );
      out.push(widget, Decoration.inline(from, to, { class: 'math-source' }, { mathSource: true }));
    }
    return out;
  };
  const { key, plugin } = scanPlugin('math', decorateMath, {
    props: {
      decorations(state) {
        const set = key.getState(state);
        const { from, to } = state.selection;
        const editing = set.find(from, to, (spec) => spec.mathSource).filter((d) => from <= d.to && to >= d.from);
        if (editing.length === 0) return set;
        const widgets = set.find(from, to, (spec) => spec.math).filter((w) => editing.some((d) => d.from === w.spec.math.from));
        return set.remove(widgets).add(
          state.doc,
          editing.map((d) => Decoration.inline(d.from, d.to, { class: 'math-editing' })),
        );
      },
    },
  });
  return { plugins: [$prose(() => plugin)], key };
}
