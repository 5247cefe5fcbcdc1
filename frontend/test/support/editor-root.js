// An editor made in a fresh element for each test, and destroyed after it.
import { afterEach, beforeEach } from 'vitest';
import { createMarkdownEditor } from '../../src/editor/markdown-editor.js';

/** Registers the hooks; `t.make(markdown, options)` creates `t.editor` in `t.root`. */
export function editorPerTest() {
  const t = {
    root: null,
    editor: null,
    async make(markdown, options) {
      t.editor = await createMarkdownEditor(t.root, markdown, options);
      return t.editor;
    },
  };
  beforeEach(() => {
    t.root = document.createElement('div');
    document.body.append(t.root);
  });
  afterEach(async () => {
    await t.editor?.destroy();
    t.editor = null;
    t.root.remove();
  });
  return t;
}

/** Position of the first `text` in `doc`'s text, at its start (or just after it with `end`). */
export function positionOf(doc, text, { end = false } = {}) {
  let at = -1;
  doc.descendants((node, pos) => {
    if (at < 0 && node.isText && node.text.includes(text)) at = pos + node.text.indexOf(text) + (end ? text.length : 0);
  });
  if (at < 0) throw new Error(`no "${text}" in the document`);
  return at;
}
