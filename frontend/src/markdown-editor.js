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
  remarkStringifyOptionsCtx,
  editorViewOptionsCtx,
} from '@milkdown/kit/core';
import {
  commonmark,
  emphasisSchema,
  headingSchema,
  markInputRules,
  remarkPreserveEmptyLinePlugin,
  strongSchema,
  syncHeadingIdPlugin,
  syncListOrderPlugin,
  wrapInHeadingInputRule,
} from '@milkdown/kit/preset/commonmark';
import {
  extendListItemSchemaForTask,
  gfm,
  strikethroughInputRule,
  tableCellSchema,
  tableHeaderSchema,
  wrapInTaskListInputRule,
} from '@milkdown/kit/preset/gfm';
import { $inputRule } from '@milkdown/kit/utils';
import { headingRule, markInputPlugin, taskRule } from './markdown/input-rules.js';
import { listOrderPlugin } from './markdown/list-order.js';
import './markdown/editor.css';
import { history } from '@milkdown/kit/plugin/history';
import { clipboard } from '@milkdown/kit/plugin/clipboard';
import { $prose, $remark, callCommand } from '@milkdown/kit/utils';
import { Plugin } from '@milkdown/kit/prose/state';
import { Decoration, DecorationSet } from '@milkdown/kit/prose/view';
import { nestedDefinitions } from './preserve.js';
import { createWriter } from './markdown/writer.js';
import { detectStyle } from './markdown/style.js';
import { editorExtras, runExtraTool } from './editor-extras.js';
import { replaceDocument } from './replace-doc.js';
import * as listCommands from '@milkdown/kit/prose/schema-list';
import {
  toggleStrongCommand,
  toggleEmphasisCommand,
  toggleInlineCodeCommand,
  wrapInHeadingCommand,
  turnIntoTextCommand,
  wrapInBulletListCommand,
  wrapInOrderedListCommand,
  wrapInBlockquoteCommand,
  createCodeBlockCommand,
  insertHrCommand,
  toggleLinkCommand,
  updateLinkCommand,
} from '@milkdown/kit/preset/commonmark';
import { toggleStrikethroughCommand, insertTableCommand, addRowAfterCommand, addColAfterCommand } from '@milkdown/kit/preset/gfm';
import { undoCommand, redoCommand } from '@milkdown/kit/plugin/history';
import { closeHistory } from '@milkdown/kit/prose/history';

const COMMANDS = {
  bold: [toggleStrongCommand],
  italic: [toggleEmphasisCommand],
  strike: [toggleStrikethroughCommand],
  code: [toggleInlineCodeCommand],
  h1: [wrapInHeadingCommand, 1],
  h2: [wrapInHeadingCommand, 2],
  h3: [wrapInHeadingCommand, 3],
  paragraph: [turnIntoTextCommand],
  bulletList: [wrapInBulletListCommand],
  orderedList: [wrapInOrderedListCommand],
  quote: [wrapInBlockquoteCommand],
  codeBlock: [createCodeBlockCommand],
  rule: [insertHrCommand],
  table: [insertTableCommand, { row: 3, col: 3 }],
  rowAfter: [addRowAfterCommand],
  colAfter: [addColAfterCommand],
  undo: [undoCommand],
  redo: [redoCommand],
};

/**
 * Creates an editor in `root` holding `markdown`. `onChange()` is called
 * after every change of the document made by the person (not by setMarkdown).
 * `editable()` says whether typing is allowed now; `onFormat(state)` gets the
 * formatting at the selection (see format-state.js) as it changes; `plugins`
 * are more Milkdown plugins (links, images).
 */
export async function createMarkdownEditor(
  root,
  markdown,
  { onChange = () => {}, editable = () => true, onFormat, plugins = [] } = {},
) {
  const quiet = { on: false };
  // A plain change hook: the listener plugin would serialize the whole
  // document at start, which costs a large file hundreds of milliseconds.
  const changes = $prose(
    () =>
      new Plugin({
        view: () => ({
          update(view, prev) {
            if (!quiet.on && view.state.doc !== prev.doc) onChange();
          },
        }),
      }),
  );
  // The top-level blocks of the text the editor last parsed, with source
  // positions, taken before Milkdown's own tree transforms (which drop
  // reference definitions): the save layer reuses them instead of parsing
  // the same text again.
  const captured = { tree: null, text: null, off: false };
  const capture = $remark('scribbetCaptureBlocks', () => () => (tree, file) => {
    if (captured.off) return;
    captured.text = String(file);
    // Copies: the transforms that follow change these nodes in place.
    captured.tree = { children: tree.children.map((n) => ({ ...n, nestedDefinitions: nestedDefinitions(n) })) };
  });
  const typingRules = [
    $prose((ctx) => markInputPlugin((md) => ctx.get(remarkCtx).parse(md))),
    $inputRule((ctx) => headingRule(headingSchema.type(ctx))),
    $inputRule(() => taskRule()),
    $prose(() => listOrderPlugin()),
    $prose(() => nearSelectionPlugin()),
  ];
  const editor = Editor.make()
    .use(capture)
    .config((ctx) => {
      ctx.set(rootCtx, root);
      ctx.set(defaultValueCtx, markdown);
      ctx.update(editorViewOptionsCtx, (o) => ({ ...o, editable, attributes: { 'aria-label': 'Document', spellcheck: 'true' } }));
      // Emphasis made with the toolbar has no marker of its own: it is
      // written with the document's. A new table has no alignment (a
      // plain "---" row) until one is chosen. A new list item is tight,
      // as a person types a list.
      for (const schema of [emphasisSchema, strongSchema]) ctx.update(schema.key, (prev) => (c) => withDefault(prev(c), 'marker', ''));
      for (const schema of [tableCellSchema, tableHeaderSchema]) ctx.update(schema.key, (prev) => (c) => withDefault(prev(c), 'alignment', null));
      ctx.update(extendListItemSchemaForTask.key, (prev) => (c) => withDefault(prev(c), 'spread', false));
    })
    // Without the empty-line plugin: it writes "<br />" into the file for
    // every empty paragraph, which is not what a person typed. Without the
    // heading-id plugin: it walks the whole document after every change,
    // for ids that are never written; the list-order one is replaced by one
    // that looks only at what changed (markdown/list-order.js).
    // The mark, heading and task input rules are replaced by ones that
    // follow the parser (markdown/input-rules.js).
    .use(
      commonmark.filter(
        (p) =>
          !remarkPreserveEmptyLinePlugin.includes(p) &&
          p !== syncHeadingIdPlugin &&
          p !== syncListOrderPlugin &&
          !markInputRules.includes(p) &&
          p !== wrapInHeadingInputRule,
      ),
    )
    .use(gfm.filter((p) => p !== strikethroughInputRule && p !== wrapInTaskListInputRule))
    .use(typingRules)
    .use(history)
    .use(clipboard)
    .use(editorExtras({ onFormat }))
    .use(changes)
    .use(plugins);
  await editor.create();
  return wrap(editor, quiet, captured);
}

// Marks the top-level blocks at and next to the selection, which are kept
// out of the skipped rendering of off-screen blocks (markdown/editor.css).
function nearSelectionPlugin() {
  return new Plugin({
    props: {
      decorations(state) {
        const { doc, selection } = state;
        if (doc.childCount === 0) return DecorationSet.empty;
        const $from = doc.resolve(selection.from);
        const first = Math.max(0, $from.index(0) - 1);
        const last = Math.min(doc.childCount - 1, doc.resolve(selection.to).index(0) + 1);
        const decos = [];
        for (let i = first, pos = $from.posAtIndex(first, 0); i <= last; pos += doc.child(i).nodeSize, i++) {
          decos.push(Decoration.node(pos, pos + doc.child(i).nodeSize, { class: 'scribbet-near' }));
        }
        return DecorationSet.create(doc, decos);
      },
    },
  });
}

function withDefault(spec, attr, value) {
  return { ...spec, attrs: { ...spec.attrs, [attr]: { ...spec.attrs[attr], default: value } } };
}

function wrap(editor, quiet, captured) {
  const get = (key) => editor.ctx.get(key);
  // What the writer of changed blocks needs from the editor: its schema,
  // its remark processor and its parsers (reading back never replaces the
  // tree captured from the document).
  const kit = {
    get schema() {
      return get(editorViewCtx).state.schema;
    },
    get processor() {
      return get(remarkCtx);
    },
    get stringifyOptions() {
      return get(remarkStringifyOptionsCtx);
    },
    parseDoc(md) {
      captured.off = true;
      try {
        return get(parserCtx)(md);
      } finally {
        captured.off = false;
      }
    },
    parseTree: (md) => get(remarkCtx).parse(md),
  };
  const writers = new WeakMap(); // write context (one per baseline) -> writer
  const writerFor = (context) => {
    let w = writers.get(context);
    if (!w) {
      w = createWriter(kit, { style: detectStyle(context.tree, context.body), definitions: context.definitions });
      writers.set(context, w);
    }
    return w;
  };
  const cache = new WeakMap(); // top-level node -> its Markdown
  const blocksOfDoc = new WeakMap(); // doc -> its block list
  const serializeNodes = (nodes) => {
    const schema = get(editorViewCtx).state.schema;
    return get(serializerCtx)(schema.topNodeType.create(null, nodes)).replace(/\n+$/, '');
  };
  const blocksOf = (doc) => {
    let out = blocksOfDoc.get(doc);
    if (out) return out;
    const blocks = [];
    doc.forEach((node) => {
      let text = cache.get(node);
      if (text === undefined) {
        text = serializeNodes([node]);
        cache.set(node, text);
      }
      if (text !== '') blocks.push({ text, sig: nodeSignature(node), node });
    });
    out = {
      text: blocks.map((b) => b.text).join('\n\n'),
      blocks,
      // Markdown of blocks [i, j) written together, so that neighbours
      // such as two lists are told apart the way the serializer does it.
      run: (i, j) => (j - i === 1 ? blocks[i].text : serializeNodes(blocks.slice(i, j).map((b) => b.node))),
      // The same blocks written in the file's own style, in place of the
      // original blocks `origins` (see markdown/writer.js); null if not.
      write: (i, j, origins, context) =>
        writerFor(context).write(
          blocks.slice(i, j).map((b) => b.node),
          origins,
        ),
    };
    blocksOfDoc.set(doc, out);
    return out;
  };
  return {
    /**
     * The editor's Markdown for its document, block by block: {text, blocks:
     * [{text, sig}], run(i, j)}. Unchanged blocks are not serialized again.
     */
    blocks() {
      return blocksOf(get(editorViewCtx).state.doc);
    },
    /** Like blocks(), for the document as it is now, computed when called. */
    snapshotBlocks() {
      const doc = get(editorViewCtx).state.doc;
      return () => blocksOf(doc);
    },
    /** The top-level syntax tree of `text`, from the editor's last parse when it was of this text. */
    sourceTree(text) {
      return captured.text === text ? captured.tree : get(remarkCtx).parse(text);
    },
    editor,
    /** The editor's Markdown for its current document. */
    serialize() {
      return get(serializerCtx)(get(editorViewCtx).state.doc);
    },
    /** A function giving the Markdown of the document as it is now, later. */
    snapshot() {
      const doc = get(editorViewCtx).state.doc;
      const serializer = get(serializerCtx);
      return () => serializer(doc);
    },
    /** The top-level syntax tree of `text`, with source positions. */
    parseTree(text) {
      return get(remarkCtx).parse(text);
    },
    /**
     * Replaces the document with `markdown`, changing only what differs;
     * `addToHistory` makes it a step that undo takes back.
     */
    setMarkdown(markdown, { addToHistory = false } = {}) {
      const view = get(editorViewCtx);
      const tr = replaceDocument(view.state, get(parserCtx)(markdown));
      if (!addToHistory) tr.setMeta('addToHistory', false);
      else closeHistory(tr); // an undo step of its own, apart from typing before and after
      quiet.on = true;
      try {
        view.dispatch(tr);
        if (addToHistory) view.dispatch(closeHistory(view.state.tr));
      } finally {
        quiet.on = false;
      }
    },
    /** Runs a toolbar command by name (see COMMANDS), then gives focus back. */
    run(name) {
      if (name === 'task') toggleTask(get(editorViewCtx));
      else if (!runExtraTool(get(editorViewCtx), name)) {
        const [cmd, payload] = COMMANDS[name];
        editor.action(callCommand(cmd.key, payload));
      }
      get(editorViewCtx).focus();
    },
    /** Links the selection to href, or removes the link when href is empty. */
    link(href) {
      const view = get(editorViewCtx);
      const { state } = view;
      const mark = state.schema.marks.link;
      if (!href) {
        const { from, to } = state.selection;
        view.dispatch(state.tr.removeMark(from, to, mark));
      } else if (state.selection.empty) {
        view.dispatch(state.tr.replaceSelectionWith(state.schema.text(href, [mark.create({ href })]), false));
      } else if (state.doc.rangeHasMark(state.selection.from, state.selection.to, mark)) {
        editor.action(callCommand(updateLinkCommand.key, { href }));
      } else {
        editor.action(callCommand(toggleLinkCommand.key, { href }));
      }
      view.focus();
    },
    /** The href of the link at the selection, or "". */
    currentLink() {
      const { state } = get(editorViewCtx);
      const mark = state.selection.$from.marks().find((m) => m.type.name === 'link');
      return mark ? mark.attrs.href : '';
    },
    get view() {
      return get(editorViewCtx);
    },
    destroy() {
      return editor.destroy();
    },
  };
}

// A task item is a list item whose `checked` is true or false (null: plain).
function toggleTask(view) {
  const { state } = view;
  const { $from } = state.selection;
  for (let d = $from.depth; d > 0; d--) {
    const node = $from.node(d);
    if (node.type.name === 'list_item') {
      const checked = node.attrs.checked == null ? false : null;
      view.dispatch(state.tr.setNodeMarkup($from.before(d), undefined, { ...node.attrs, checked }));
      return;
    }
  }
  const list = state.schema.nodes.bullet_list;
  const { wrapInList } = listCommands;
  if (wrapInList(list)(state, view.dispatch)) toggleTask(view);
}

/** Ticks or unticks the task item at pos (a click on its box). */
export function toggleTaskAt(view, pos) {
  const node = view.state.doc.nodeAt(pos);
  if (!node || node.type.name !== 'list_item' || node.attrs.checked == null) return false;
  view.dispatch(view.state.tr.setNodeMarkup(pos, undefined, { ...node.attrs, checked: !node.attrs.checked }));
  return true;
}

const LIST_TYPES = { bullet_list: 'listfalse', ordered_list: 'listtrue' };

/** Block type and text of a top-level node, comparable with the source's. */
export function nodeSignature(node) {
  let type = node.type.name;
  if (type === 'paragraph' && node.childCount === 1 && node.firstChild.type.name === 'html') type = 'html';
  else if (type === 'heading') type = `heading${node.attrs.level}`;
  else type = { code_block: 'code', hr: 'thematicBreak', footnote_definition: 'footnoteDefinition', ...LIST_TYPES }[type] ?? type;
  let text = '';
  node.descendants((n) => {
    if (n.isText) text += n.text;
    else if (n.type.name === 'html') text += n.attrs.value ?? '';
    else if (n.type.name === 'image') text += n.attrs.alt ?? '';
  });
  return `${type}\u0000${text.replace(/\s+/g, '')}`;
}
