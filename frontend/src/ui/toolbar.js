// The formatting toolbar: one button per editor command, one tab stop for
// the whole bar (arrow keys, Home and End move along it). Format buttons are
// pressed while their format is on at the selection; the table tools show
// while the caret is in a table. When the bar is wider than the window, its
// edges fade on the sides where more buttons are.

// [command, visible text, name, keys (for the title and aria-keyshortcuts), group]
// group: "format" (a toggle: pressed or not), "table" (only in a table), or none.
// A name holds the visible text when that is a word, so that a person who
// says what they see reaches the button.
const TOOLS = [
  ['bold', 'B', 'Bold', 'Ctrl+B', 'format'],
  ['italic', 'I', 'Italic', 'Ctrl+I', 'format'],
  ['strike', 'S', 'Strikethrough', '', 'format'],
  ['code', '</>', 'Inline code', 'Ctrl+E', 'format'],
  ['link', 'Link', 'Link', 'Ctrl+K', 'format'],
  null,
  ['h1', 'H1', 'Heading H1', 'Ctrl+Alt+1', 'format'],
  ['h2', 'H2', 'Heading H2', 'Ctrl+Alt+2', 'format'],
  ['h3', 'H3', 'Heading H3', 'Ctrl+Alt+3', 'format'],
  ['paragraph', '¶', 'Plain text', 'Ctrl+Alt+0', 'format'],
  null,
  ['bulletList', '•', 'Bullet list', 'Ctrl+Alt+8', 'format'],
  ['orderedList', '1.', '1. Numbered list', 'Ctrl+Alt+7', 'format'],
  ['task', '☑', 'Task list', '', 'format'],
  ['quote', '❝', 'Quote', 'Ctrl+Shift+B', 'format'],
  ['codeBlock', '{ }', 'Code block', 'Ctrl+Alt+C', 'format'],
  ['table', '▦', 'Table', ''],
  ['rule', '—', 'Horizontal rule', ''],
  null,
  ['rowAfter', '+row', 'Add a table row below', '', 'table'],
  ['colAfter', '+column', 'Add a column to the right', '', 'table'],
  ['deleteRow', '−row', 'Delete this row', '', 'table'],
  ['deleteCol', '−column', 'Delete this column', '', 'table'],
  ['alignLeft', '⇤', 'Align the column left', '', 'table'],
  ['alignCenter', '↔', 'Center the column', '', 'table'],
  ['alignRight', '⇥', 'Align the column right', '', 'table'],
  null,
  ['undo', '↶', 'Undo', 'Ctrl+Z'],
  ['redo', '↷', 'Redo', 'Ctrl+Shift+Z'],
];

const ALIGN = { alignLeft: 'left', alignCenter: 'center', alignRight: 'right' };

const ariaKeys = (keys) =>
  keys
    .split('+')
    .map((k) => ({ Ctrl: 'Control' })[k] ?? k)
    .join('+');

/** Fills `bar` with the tools; a click calls `onTool(name)`. */
export function createToolbar(bar, onTool) {
  const buttons = new Map();
  const tableParts = [];
  let shown = true;
  for (const tool of TOOLS) {
    if (!tool) {
      bar.append(Object.assign(document.createElement('span'), { className: 'sep' }));
      continue;
    }
    const [name, text, label, keys, group] = tool;
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = text;
    b.title = keys ? `${label} (${keys})` : label;
    b.setAttribute('aria-label', label);
    if (keys) b.setAttribute('aria-keyshortcuts', ariaKeys(keys));
    if (group === 'format' || ALIGN[name]) b.setAttribute('aria-pressed', 'false');
    if (group === 'table') {
      b.hidden = true;
      tableParts.push(b);
    }
    b.dataset.tool = name;
    // Keep the editor's selection: act on mousedown without taking focus.
    b.addEventListener('mousedown', (e) => e.preventDefault());
    b.addEventListener('click', () => onTool(name));
    b.tabIndex = buttons.size === 0 ? 0 : -1;
    buttons.set(name, b);
    bar.append(b);
  }
  // The separator before the table tools goes with them.
  const tableSep = tableParts[0].previousElementSibling;
  tableSep.hidden = true;
  tableParts.push(tableSep);

  const reachable = () => [...bar.querySelectorAll('button:not(:disabled):not([hidden])')];
  bar.addEventListener('keydown', (e) => {
    const list = reachable();
    const i = list.indexOf(document.activeElement);
    if (i < 0) return;
    const to = { ArrowRight: i + 1, ArrowLeft: i - 1, Home: 0, End: list.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    const next = list[(to + list.length) % list.length];
    for (const b of list) b.tabIndex = b === next ? 0 : -1;
    next.focus();
  });

  // Which sides have buttons out of sight: data-more holds "start", "end", both or neither.
  const overflow = () => {
    const more = [];
    if (bar.scrollLeft > 1) more.push('start');
    if (bar.scrollLeft + bar.clientWidth < bar.scrollWidth - 1) more.push('end');
    const value = more.join(' ');
    if (bar.dataset.more !== value) bar.dataset.more = value;
  };
  bar.addEventListener('scroll', overflow, { passive: true });
  if (typeof ResizeObserver !== 'undefined') new ResizeObserver(overflow).observe(bar);

  return {
    /** Shows the bar with its buttons usable, or hides it. */
    setShown(on) {
      shown = on;
      bar.hidden = !on;
      for (const b of buttons.values()) b.disabled = !on;
      overflow();
    },
    /** Shows the formatting at the selection: a formatState() of format-state.js. */
    setState(state) {
      for (const [name, b] of buttons) {
        if (!b.hasAttribute('aria-pressed')) continue;
        const on = ALIGN[name] ? state.align === ALIGN[name] : !!state[name];
        if (b.getAttribute('aria-pressed') !== String(on)) b.setAttribute('aria-pressed', String(on));
      }
      const inTable = !!state.table;
      if (tableParts[0].hidden === inTable) {
        for (const el of tableParts) el.hidden = !inTable;
        // The bar's tab stop never stays on a hidden button.
        if (!reachable().some((b) => b.tabIndex === 0)) {
          for (const b of buttons.values()) b.tabIndex = -1;
          const first = reachable()[0];
          if (first) first.tabIndex = 0;
        }
        if (shown) overflow();
      }
    },
  };
}
