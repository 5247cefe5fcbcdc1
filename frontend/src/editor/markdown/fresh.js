// Markdown for editor nodes that have no source to copy: the editor's own
// mdast (Milkdown's serializer state) written by mdast-util-to-markdown with
// the document's conventions. Escapes are not final here: the writer removes
// every one that parsing back shows is not needed (see writer.js).
import { SerializerState } from '@milkdown/kit/transformer';
import { gfmTableToMarkdown } from 'mdast-util-gfm-table';
import { defaultHandlers, toMarkdown } from 'mdast-util-to-markdown';

/**
 * Options for mdast-util-to-markdown from the editor's: its remark
 * processor (for the GFM extensions), the options its serializer passes to
 * remark-stringify (its handlers), and a style (see style.js).
 */
export function markdownOptions(processor, stringifyOptions, style) {
  const settings = { ...(processor.data('settings') || {}), ...stringifyOptions };
  const table = gfmTableToMarkdown({ stringLength });
  const extensions = [...(processor.data('toMarkdownExtensions') || []), table];
  const other = (b) => (b === '-' ? '*' : '-');
  return {
    ...settings,
    extensions,
    bullet: style.bullet,
    bulletOther: other(style.bullet),
    bulletOrdered: style.bulletOrdered,
    emphasis: style.emphasis,
    strong: style.strong,
    setext: style.setext,
    fence: style.fence,
    fences: true,
    rule: ruleChar(style.rule),
    ruleRepetition: Math.max(3, style.rule.replace(/\s/g, '').length),
    ruleSpaces: /\s/.test(style.rule),
    listItemIndent: 'one',
    incrementListMarker: true,
    handlers: {
      ...settings.handlers,
      break: hardBreak(style),
      listItem: listItem(style),
      link: bareLink(settings.handlers?.link ?? defaultHandlers.link),
      table: (...args) => wide(table.handlers.table(...args)),
    },
  };
}

const stringLength = (v) => [...v].length;

// A table's columns at least three wide, every cell padded to its column: a
// new table's delimiter row reads "---".
function wide(md) {
  const rows = md.split('\n').map((line) => line.split(/(?<!\\)\|/).slice(1, -1).map((c) => c.trim()));
  if (rows.length < 2 || rows.some((r) => r.length !== rows[0].length)) return md;
  const widths = rows[0].map((_, i) => Math.max(3, ...rows.map((r, j) => (j === 1 ? 3 : stringLength(r[i])))));
  if (rows.every((r, j) => j === 1 || r.every((c, i) => stringLength(c) === widths[i])) && rows[1].every((c, i) => c.length === widths[i])) return md;
  const pad = (c, w, align) => {
    const room = w - stringLength(c);
    if (align === 'right') return ' '.repeat(room) + c;
    if (align === 'center') return ' '.repeat(room >> 1) + c + ' '.repeat(room - (room >> 1));
    return c + ' '.repeat(room);
  };
  const aligns = rows[1].map((d) => (d.startsWith(':') && d.endsWith(':') ? 'center' : d.endsWith(':') ? 'right' : d.startsWith(':') ? 'left' : null));
  const rule = (align, w) => (align === 'center' || align === 'left' ? ':' : '-') + '-'.repeat(w - 2) + (align === 'center' || align === 'right' ? ':' : '-');
  return rows.map((r, j) => '| ' + r.map((c, i) => (j === 1 ? rule(aligns[i], widths[i]) : pad(c, widths[i], aligns[i]))).join(' | ') + ' |').join('\n');
}

// A link that is its own address (`https://…`, or `www.…` for http) is
// written bare, as it was typed; where bare text would not read back as
// that link, the writer's check sends the block to the editor's serializer.
function bareLink(handler) {
  return (node, parent, state, info) => {
    const only = node.children?.length === 1 ? node.children[0] : null;
    const text = only?.type === 'text' ? only.value : null;
    if (text && !node.title && /^(?:https?:\/\/|www\.)\S+$/i.test(text) && (node.url === text || node.url === `http://${text}`)) return text;
    return handler(node, parent, state, info);
  };
}

function ruleChar(rule) {
  const c = rule.trim()[0];
  return c === '*' || c === '_' || c === '-' ? c : '-';
}

function hardBreak(style) {
  return (_node, _parent, state, info) => {
    // Inside a table cell a line ending would end the row.
    if (state.stack.includes('tableCell')) return /[\t ]/.test(info.before) ? '' : ' ';
    return style.hardBreak === '\\' ? '\\\n' : '  \n';
  };
}

// A list item whose nested blocks sit where the document puts them: at the
// content column, or further in when the author indents nested lists more.
function listItem(style) {
  return (node, parent, state, info) => {
    let bullet = state.bulletCurrent || state.options.bullet || '-';
    if (parent && parent.type === 'list' && parent.ordered) {
      const start = typeof parent.start === 'number' && parent.start > -1 ? parent.start : 1;
      bullet = start + parent.children.indexOf(node) + (state.options.bulletOrdered || '.');
    }
    const size = bullet.length + 1;
    let nest = size;
    if (style.nestIndent != null && style.nestIndent >= size && style.nestIndent < size + 4) nest = style.nestIndent;
    const tracker = state.createTracker(info);
    tracker.move(bullet + ' ');
    tracker.shift(size);
    const exit = state.enter('listItem');
    const value = state.indentLines(state.containerFlow(node, tracker.current()), (line, index, blank) => {
      if (index) return (blank ? '' : ' '.repeat(nest)) + line;
      return (blank ? bullet : bullet + ' ') + line;
    });
    exit();
    return value;
  };
}

/** The mdast of editor nodes, as the editor's serializer builds it. */
export function toMdast(schema, nodes) {
  const state = new SerializerState(schema);
  state.run(schema.topNodeType.create(null, nodes));
  return state.build();
}

const WORD = /[\p{L}\p{N}]/u;

// Emphasis markers: the node's own, else the document's; `_` only where it
// can open and close (not inside a word), or `*` everywhere when `star`.
function chooseMarkers(node, options, star) {
  const kids = node.children;
  if (!kids) return;
  kids.forEach((kid, i) => {
    if (kid.type === 'emphasis' || kid.type === 'strong') {
      let marker = kid.marker || (kid.type === 'emphasis' ? options.emphasis : options.strong) || '*';
      if (marker === '_') {
        const prev = kids[i - 1];
        const next = kids[i + 1];
        const touches = (prev?.type === 'text' && WORD.test(prev.value.slice(-1))) || (next?.type === 'text' && WORD.test(next.value[0] ?? ''));
        if (star || touches) marker = '*';
      }
      kid.marker = marker;
    }
    chooseMarkers(kid, options, star);
  });
}

/**
 * Markdown for editor `nodes` written with `options` (markdownOptions);
 * `star` writes all emphasis with `*`, which reads the same in more places.
 */
export function freshMarkdown(schema, nodes, options, star = false) {
  const tree = toMdast(schema, nodes);
  chooseMarkers(tree, options, star);
  return toMarkdown(tree, options).replace(/\n+$/, '');
}
