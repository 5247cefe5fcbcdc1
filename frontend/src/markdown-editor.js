// The Milkdown editor: CommonMark + GFM, history, our own keymap and toolbar
// commands. Everything the rest of the app needs goes through this wrapper, so
// that Milkdown's context API stays in one place.
import {
  Editor,
  rootCtx,
  defaultValueCtx,
  editorViewCtx,
  serializerCtx,
  parserCtx,
  remarkCtx,
  editorViewOptionsCtx,
} from '@milkdown/kit/core';
import { commonmark, remarkPreserveEmptyLinePlugin } from '@milkdown/kit/preset/commonmark';
import { gfm } from '@milkdown/kit/preset/gfm';
import { history } from '@milkdown/kit/plugin/history';
import { listener, listenerCtx } from '@milkdown/kit/plugin/listener';
import { clipboard } from '@milkdown/kit/plugin/clipboard';

/**
 * Creates an editor in `root` holding `markdown`.
 * `onChange()` is called after every change of the document.
 */
export async function createMarkdownEditor(root, markdown, { onChange = () => {} } = {}) {
  const editor = Editor.make()
    .config((ctx) => {
      ctx.set(rootCtx, root);
      ctx.set(defaultValueCtx, markdown);
      ctx.get(listenerCtx).updated((_ctx, doc, prevDoc) => {
        if (!prevDoc || !doc.eq(prevDoc)) onChange();
      });
    })
    // Without the empty-line plugin: it writes "<br />" into the file for
    // every empty paragraph, which is not what a person typed.
    .use(commonmark.filter((p) => !remarkPreserveEmptyLinePlugin.includes(p)))
    .use(gfm)
    .use(history)
    .use(listener)
    .use(clipboard);
  await editor.create();
  return wrap(editor);
}

function wrap(editor) {
  const get = (key) => editor.ctx.get(key);
  return {
    editor,
    /** The editor's Markdown for its current document. */
    serialize() {
      return get(serializerCtx)(get(editorViewCtx).state.doc);
    },
    /** The top-level syntax tree of `text`, with source positions. */
    parseTree(text) {
      return get(remarkCtx).parse(text);
    },
    /** Replaces the document with `markdown`; `addToHistory` false keeps undo clean. */
    setMarkdown(markdown, { addToHistory = false } = {}) {
      const view = get(editorViewCtx);
      const doc = get(parserCtx)(markdown);
      const tr = view.state.tr.replaceWith(0, view.state.doc.content.size, doc.content);
      if (!addToHistory) tr.setMeta('addToHistory', false);
      view.dispatch(tr);
    },
    get view() {
      return get(editorViewCtx);
    },
    destroy() {
      return editor.destroy();
    },
  };
}
