// The document on screen: the Markdown editor (a long document loaded in
// the background) and the source view's textarea.
import { createMarkdownEditor } from '../editor/markdown-editor.js';
import { splitEnvelope } from '../editor/preserve.js';

/**
 * Makes a Markdown editor in `el` holding `body`; `onChange` and `onFormat`
 * go to the editor (see markdown-editor.js), with more Milkdown `plugins` if
 * given. `onShown(partial)` runs once it is on screen, `partial` while a long
 * document is still being put in (in the background, see markdown/loader.js:
 * typing is possible at once, and a save waits for the whole document). The
 * editor is shown once Milkdown has finished setting up, since keys typed
 * before that could land in a half-configured editor. Gives the editor, or
 * null when it cannot display the body (the error is logged).
 */
export async function loadEditor(el, body, { onChange, onShown, onFormat, plugins }) {
  el.replaceChildren();
  let editor;
  try {
    editor = await createMarkdownEditor(el, body, { onChange, onFormat, progressive: true, plugins });
  } catch (err) {
    console.error(err);
    return null;
  }
  onShown(editor.loading);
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
