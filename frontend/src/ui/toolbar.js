// The formatting toolbar: one button per editor command, one tab stop for
// the whole bar (arrow keys, Home and End move along it).

const TOOLS = [
  ['bold', 'B', 'Bold (Ctrl+B)'],
  ['italic', 'I', 'Italic (Ctrl+I)'],
  ['strike', 'S', 'Strikethrough'],
  ['code', '</>', 'Inline code (Ctrl+E)'],
  ['link', 'Link', 'Link (Ctrl+K)'],
  null,
  ['h1', 'H1', 'Heading 1 (Ctrl+Alt+1)'],
  ['h2', 'H2', 'Heading 2 (Ctrl+Alt+2)'],
  ['h3', 'H3', 'Heading 3 (Ctrl+Alt+3)'],
  ['paragraph', '¶', 'Plain text (Ctrl+Alt+0)'],
  null,
  ['bulletList', '•', 'Bullet list (Ctrl+Alt+8)'],
  ['orderedList', '1.', 'Numbered list (Ctrl+Alt+7)'],
  ['task', '☑', 'Task list'],
  ['quote', '❝', 'Quote (Ctrl+Shift+B)'],
  ['codeBlock', '{ }', 'Code block (Ctrl+Alt+C)'],
  ['table', '▦', 'Table'],
  ['rowAfter', '+row', 'Add a table row below'],
  ['colAfter', '+col', 'Add a table column to the right'],
  ['rule', '—', 'Horizontal rule'],
  null,
  ['undo', '↶', 'Undo (Ctrl+Z)'],
  ['redo', '↷', 'Redo (Ctrl+Shift+Z)'],
];

/** Fills `bar` with the tools; a click calls `onTool(name)`. */
export function createToolbar(bar, onTool) {
  for (const tool of TOOLS) {
    if (!tool) {
      bar.append(Object.assign(document.createElement('span'), { className: 'sep' }));
      continue;
    }
    const [name, label, title] = tool;
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = label;
    b.title = title;
    b.setAttribute('aria-label', title);
    b.dataset.tool = name;
    // Keep the editor's selection: act on mousedown without taking focus.
    b.addEventListener('mousedown', (e) => e.preventDefault());
    b.addEventListener('click', () => onTool(name));
    b.tabIndex = bar.querySelector('button') ? -1 : 0;
    bar.append(b);
  }
  bar.addEventListener('keydown', (e) => {
    const buttons = [...bar.querySelectorAll('button:not(:disabled)')];
    const i = buttons.indexOf(document.activeElement);
    if (i < 0) return;
    const to = { ArrowRight: i + 1, ArrowLeft: i - 1, Home: 0, End: buttons.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    const next = buttons[(to + buttons.length) % buttons.length];
    for (const b of buttons) b.tabIndex = b === next ? 0 : -1;
    next.focus();
  });
  return {
    /** Shows the bar with its buttons usable, or hides it. */
    setShown(shown) {
      bar.hidden = !shown;
      for (const b of bar.querySelectorAll('button')) b.disabled = !shown;
    },
  };
}
