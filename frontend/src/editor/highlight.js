// Code blocks highlighted by their language: decorations over the code as
// typed, from highlight.js (its common languages, some forty, with their
// usual names), loaded only when a note has a code block with a language.
import { $prose } from '@milkdown/kit/utils';
import { Decoration } from '@milkdown/kit/prose/view';
import { rescan, scanPlugin } from './inline-scan.js';

let hljs = null; // highlight.js with its common languages, once loaded
let loading = null;
const load = () => (loading ??= import('highlight.js/lib/common').then((m) => (hljs = m.default)));

/** The language a fence's info string names (its first word), or "" for none. */
export function infoLanguage(info) {
  return String(info ?? '').trim().split(/[\s{]/)[0].toLowerCase();
}

const ESCAPES = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#x27;': "'", '&#39;': "'" };

/**
 * The highlighted runs of `code`: [{from, to, className}], read from
 * highlight.js's HTML (whose text is the code, escaped).
 */
export function runsOf(html) {
  const out = [];
  const stack = [];
  let at = 0;
  for (const m of html.matchAll(/<span class="([^"]*)">|<\/span>|&[#\w]+;|[^<&]+/g)) {
    const [token, cls] = m;
    if (cls !== undefined) stack.push(cls);
    else if (token === '</span>') stack.pop();
    else {
      const length = token.startsWith('&') ? (ESCAPES[token] ?? token).length : token.length;
      const className = stack.join(' ');
      const last = out[out.length - 1];
      if (last && last.to === at && last.className === className) last.to += length;
      else if (stack.length) out.push({ from: at, to: at + length, className });
      at += length;
    }
  }
  return out;
}

function decorate(node, pos) {
  const language = infoLanguage(node.attrs.language);
  if (!language || language === 'mermaid') return [];
  if (!hljs) {
    wanted = true;
    return [];
  }
  if (!hljs.getLanguage(language)) return [];
  let html;
  try {
    html = hljs.highlight(node.textContent, { language, ignoreIllegals: true }).value;
  } catch {
    return [];
  }
  return runsOf(html).map((r) => Decoration.inline(pos + 1 + r.from, pos + 1 + r.to, { class: r.className }));
}

let wanted = false; // a code block asked for the highlighter before it was loaded

/** The plugin highlighting code blocks. */
export function highlightPlugins() {
  let view = null;
  const { key, plugin } = scanPlugin('highlight', null, {
    codeBlocks: decorate,
    view(v) {
      view = v;
      const loadPending = () => {
        if (!wanted || hljs) return;
        load().then(
          () => view && !view.isDestroyed && rescan(view, key),
          () => {},
        );
      };
      loadPending();
      return {
        update: loadPending,
        destroy() {
          view = null;
        },
      };
    },
  });
  return [$prose(() => plugin)];
}
