// The document on screen: the Markdown editor, shown in two steps for a
// large document, and the source view's textarea.
import { createMarkdownEditor } from '../markdown-editor.js';
import { splitEnvelope } from '../preserve.js';

// A large document is shown in two steps: its first screens at once, then
// the whole of it, with typing allowed only once all of it is in.
const PREVIEW_CHARS = 4000;

/** The start of body up to a blank line after about `size` characters, or null. */
export function previewPart(body, size = PREVIEW_CHARS) {
  if (body.length < size * 2) return null;
  let fence = null;
  let pos = 0;
  while (pos < body.length) {
    const end = body.indexOf('\n', pos);
    const line = body.slice(pos, end < 0 ? body.length : end);
    const m = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (m && (!fence || (m[1][0] === fence[0] && m[1].length >= fence.length))) fence = fence ? null : m[1];
    else if (!fence && line.trim() === '' && pos >= size) return body.slice(0, pos);
    if (end < 0) break;
    pos = end + 1;
  }
  return null;
}

const nextPaint = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));

/**
 * Makes a Markdown editor in `el` holding `body`; `onChange` and `onFormat`
 * go to the editor (see markdown-editor.js), with more Milkdown `plugins` if
 * given. `onShown(partial)` runs
 * once it is on screen, `partial` when only the opening part is in yet; the
 * editor is shown once Milkdown has finished setting up, since keys typed
 * before that could land in a half-configured editor. Gives the editor, or
 * null when it cannot display the body (the error is logged).
 */
export async function loadEditor(el, body, { onChange, onShown, onFormat, plugins }) {
  el.replaceChildren();
  const head = previewPart(body);
  let ready = head === null;
  let editor;
  try {
    editor = await createMarkdownEditor(el, head ?? body, { onChange, onFormat, editable: () => ready, plugins });
  } catch (err) {
    console.error(err);
    return null;
  }
  onShown(head !== null);
  if (head !== null) {
    await nextPaint();
    try {
      editor.setMarkdown(body);
    } catch (err) {
      console.error(err);
      editor.destroy();
      return null;
    }
    ready = true;
    editor.view.setProps({}); // editable() changed
  }
  return editor;
}

/** The front matter of a document's text, as shown above the editor. */
export function frontMatterOf(text) {
  return splitEnvelope(text).prefix.replace(/^\uFEFF/, '');
}

/**
 * The file text for what the source textarea holds: a textarea gives LF line
 * ends, so the file's own are written back; untouched text is the original.
 */
export function sourceText(value, original) {
  if (value === original.replace(/\r\n/g, '\n')) return original;
  if (splitEnvelope(original).eol === '\r\n') return value.replace(/\r?\n/g, '\r\n');
  return value;
}

/** The source view in `textarea`; its edits go to `session()`, the open document's session. */
export function createSourceView(textarea, session) {
  textarea.addEventListener('input', () => {
    const s = session();
    if (!s || s.source === null) return;
    s.setSource(sourceText(textarea.value, s.sourceAtEnter));
  });
  return {
    set(text) {
      textarea.value = text;
    },
    /** Focuses the text with the caret at its start (the view was just opened). */
    focusStart() {
      textarea.setSelectionRange(0, 0);
      textarea.focus();
      textarea.scrollTop = 0;
    },
    focus() {
      textarea.focus();
    },
    /** Puts the caret at `offset` and scrolls its line to a third of the view. */
    showAt(offset) {
      textarea.focus();
      textarea.setSelectionRange(offset, offset);
      const line = textarea.value.slice(0, offset).split('\n').length - 1;
      const height = parseFloat(getComputedStyle(textarea).lineHeight) || 20;
      textarea.scrollTop = Math.max(0, line * height - textarea.clientHeight / 3);
    },
  };
}
