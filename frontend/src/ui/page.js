// Which part of the page is shown: the welcome page, the editor, or the
// source view (or none while a document loads), with the buttons that only
// make sense on an open document, the name in the bar and the window title.
import { fillRecent } from './recent-list.js';

const WELCOME = 'Your Markdown notes, kept as plain files.';

/**
 * @param {object} els the page's elements: welcome, welcomeText, welcomeRecent,
 *   welcomeRecentTitle, frontMatter, editor, source, docName, buttons
 *   ({save, rename, delete, source})
 * @param {object} o
 * @param {() => string[]} o.recent the names to offer on the welcome page
 * @param {(name: string) => void} o.onPick a name on the welcome page was chosen
 * @param {{setShown(shown: boolean): void}} o.toolbar
 * @param {{show(text: string): void, hide(): void}} [o.properties] shows the front matter as properties
 */
export function createPage(els, { recent, onPick, toolbar, properties = null }) {
  return {
    /**
     * Shows `view` ("welcome", "editor", "source" or "loading"); `message`
     * replaces the welcome text. `textOnly`: the source view is all there is.
     */
    show(view, message, { textOnly = false } = {}) {
      els.welcome.hidden = view !== 'welcome';
      els.editor.hidden = view !== 'editor';
      els.source.hidden = view !== 'source';
      if (view === 'source' || view === 'welcome') {
        els.frontMatter.hidden = true;
        properties?.hide();
      }
      if (view === 'welcome') {
        els.docName.textContent = 'scribbet';
        els.welcomeText.textContent = message || WELCOME;
        const count = fillRecent(els.welcomeRecent, recent(), onPick);
        els.welcomeRecentTitle.hidden = count === 0;
      }
      const open = view === 'editor' || view === 'source';
      for (const k of ['save', 'rename', 'delete', 'source']) els.buttons[k].disabled = !open;
      if (textOnly) els.buttons.source.disabled = true;
      els.buttons.source.setAttribute('aria-pressed', String(view === 'source'));
      toolbar.setShown(view === 'editor');
    },
    /** The open document's name in the bar and the title, or none. */
    title(name) {
      if (name === null) {
        document.title = 'scribbet';
        return;
      }
      els.docName.textContent = name;
      document.title = `${name} · scribbet`;
    },
    /**
     * Shows the front matter above the editor: as properties of the file
     * text `file` when given and they can, else kept as it is; "" hides it.
     */
    frontMatter(text, file = null) {
      if (properties && file !== null) return properties.show(text === '' ? '' : file);
      els.frontMatter.hidden = text === '';
      els.frontMatter.querySelector('pre').textContent = text;
    },
  };
}
