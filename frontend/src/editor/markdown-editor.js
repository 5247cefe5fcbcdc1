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
  editorStateOptionsCtx,
  schemaCtx,
} from '@milkdown/kit/core';
import {
  commonmark,
  emphasisSchema,
  headingSchema,
  inlineCodeSchema,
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
import { bareLinksPlugin } from './markdown/bare-links.js';
import { listOrderPlugin } from './markdown/list-order.js';
import { codeSpanText } from './markdown/inline.js';
import './markdown/editor.css';
import { history } from '@milkdown/kit/plugin/history';
import { clipboard } from '@milkdown/kit/plugin/clipboard';
import { $prose, $remark, callCommand } from '@milkdown/kit/utils';
import { Plugin } from '@milkdown/kit/prose/state';
import { createDocParser } from './markdown/doc-parser.js';
import { groupAll, groupKeeper, groupSchema, groupsAllowed, GROUP } from './markdown/groups.js';
import { Loader, loadsInParts } from './markdown/loader.js';
import { createWriter } from './markdown/writer.js';
import { detectStyle } from './markdown/style.js';
import { editorExtras, runExtraTool } from './editor-extras.js';
import { replaceDocument } from './replace-doc.js';
import { caretToCell, cellToAdd } from './table-tools.js';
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
 * are more Milkdown plugins (links, images). With `progressive`, a long
 * document is loaded in the background (markdown/loader.js): the editor is
 * there at once with the opening part, and `loaded` resolves when all of it
 * is in.
 */
export async function createMarkdownEditor(
  root,
  markdown,
  { onChange = () => {}, editable = () => true, onFormat, progressive = false, plugins = [] } = {},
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
  const captured = { tree: null, text: null };
  const load = { loader: null };
  const typingRules = [
    $prose((ctx) => markInputPlugin((md) => ctx.get(remarkCtx).parse(md))),
    $prose((ctx) => bareLinksPlugin((md) => ctx.get(remarkCtx).parse(md))),
    $inputRule((ctx) => headingRule(headingSchema.type(ctx))),
    $inputRule(() => taskRule()),
    $prose(() => listOrderPlugin()),
    // Select all and the end of the document mean all of it: the rest is
    // put in first.
    $prose(
      () =>
        new Plugin({
          props: {
            handleKeyDown(_view, e) {
              if (load.loader?.loading && (e.ctrlKey || e.metaKey) && (e.key === 'a' || e.key === 'End')) finishLoading(load, captured, markdown);
              return false;
            },
          },
        }),
    ),
  ];
  const editor = Editor.make()
    .config((ctx) => {
      ctx.set(rootCtx, root);
      // The document is made here rather than by Milkdown's parser: the
      // same document, in top-level groups (markdown/groups.js), faster.
      ctx.set(defaultValueCtx, '');
      ctx.set(editorStateOptionsCtx, (o) => ({
        ...o,
        doc: progressive && loadsInParts(markdown) ? loaderDoc(ctx, markdown, load) : parsedDoc(ctx, markdown, captured),
      }));
      ctx.update(editorViewOptionsCtx, (o) => ({ ...o, editable, attributes: { 'aria-label': 'Document', spellcheck: 'true' } }));
      // Emphasis made with the toolbar has no marker of its own: it is
      // written with the document's. A new table has no alignment (a
      // plain "---" row) until one is chosen. A new list item is tight,
      // as a person types a list.
      for (const schema of [emphasisSchema, strongSchema]) ctx.update(schema.key, (prev) => (c) => withDefault(prev(c), 'marker', ''));
      for (const schema of [tableCellSchema, tableHeaderSchema]) ctx.update(schema.key, (prev) => (c) => withDefault(prev(c), 'alignment', null));
      ctx.update(extendListItemSchemaForTask.key, (prev) => (c) => withDefault(prev(c), 'spread', false));
      // A line ending in a code span reads as a space: so it is shown, and
      // so the page gives it back when it reads a typed change from the
      // screen (it would otherwise differ from the document there, and the
      // block be taken for changed).
      ctx.update(inlineCodeSchema.key, (prev) => (c) => {
        const code = prev(c);
        return {
          ...code,
          parseMarkdown: {
            ...code.parseMarkdown,
            runner: (state, node, type) => code.parseMarkdown.runner(state, { ...node, value: codeSpanText(node.value) }, type),
          },
        };
      });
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
    // Before the tables' own keys, which would take ArrowDown in a last row
    // along the row instead of out of the table.
    .use(editorExtras({ onFormat }))
    .use(gfm.filter((p) => p !== strikethroughInputRule && p !== wrapInTaskListInputRule))
    .use(typingRules)
    .use([groupSchema, groupsAllowed, groupKeeper].flat())
    .use(history)
    .use(clipboard)
    .use(changes)
    .use(plugins);
  await editor.create();
  if (load.loader) startLoading(editor, load, captured, markdown, quiet);
  return wrap(editor, quiet, captured, load, markdown);
}

const workerCount = () =>
  typeof Worker === 'undefined' ? 0 : Math.max(1, Math.min(4, ((typeof navigator !== 'undefined' && navigator.hardwareConcurrency) || 2) - 1));

function loaderDoc(ctx, markdown, load) {
  const schema = ctx.get(schemaCtx);
  const remark = ctx.get(remarkCtx);
  load.loader = new Loader({
    body: markdown,
    docParser: createDocParser({ schema, remark }),
    groupType: schema.marks[GROUP],
    parse: (t) => remark.parse(t),
    workers: workerCount(),
  });
  return schema.topNodeType.create(null, load.loader.headNodes());
}

// The loader's changes are not the person's: not in the undo history and
// not a change to save.
function startLoading(editor, load, captured, markdown, quiet) {
  const view = () => editor.ctx.get(editorViewCtx);
  const apply = (tr) => {
    quiet.on = true;
    try {
      view().dispatch(tr.setMeta('addToHistory', false));
    } finally {
      quiet.on = false;
    }
  };
  const { loader } = load;
  loader.start({
    append: (nodes) => {
      apply(view().state.tr.insert(view().state.doc.content.size, nodes));
      const { doc } = view().state;
      const placed = [];
      for (let i = doc.childCount - nodes.length; i < doc.childCount; i++) placed.push(doc.child(i));
      return placed;
    },
    current: () => view().state.doc,
    replace: (i, node) => {
      const { doc } = view().state;
      const pos = doc.resolve(0).posAtIndex(i, 0);
      apply(view().state.tr.replaceWith(pos, pos + doc.child(i).nodeSize, node));
      return view().state.doc.child(i);
    },
  });
  loader.loaded.then(() => keepSource(load, loader, captured, markdown));
}

function keepSource(load, loader, captured, markdown) {
  if (load.loader !== loader || loader.cancelled || !loader.sourceTree) return;
  captured.text = markdown;
  captured.tree = loader.sourceTree;
}

/** Puts the rest of a document being loaded in now. */
function finishLoading(load, captured, markdown) {
  const { loader } = load;
  if (!loader?.loading) return;
  loader.finishNow();
  keepSource(load, loader, captured, markdown);
}

/** The editor's document for `markdown`, grouped; `captured` gets its top-level source blocks. */
function parsedDoc(ctx, markdown, captured) {
  const schema = ctx.get(schemaCtx);
  const { nodes, blocks } = createDocParser({ schema, remark: ctx.get(remarkCtx) }).document(markdown);
  captured.text = markdown;
  captured.tree = { children: blocks };
  return schema.topNodeType.create(null, groupAll(nodes, schema.marks[GROUP]));
}

function withDefault(spec, attr, value) {
  return { ...spec, attrs: { ...spec.attrs, [attr]: { ...spec.attrs[attr], default: value } } };
}

function wrap(editor, quiet, captured, load, markdown) {
  const get = (key) => editor.ctx.get(key);
  // Whatever reads the whole document waits for all of it.
  const whole = () => finishLoading(load, captured, markdown);
  let pristine = null;
  const pristineDoc = () => (pristine ??= get(editorViewCtx).state.schema.topNodeType.create(null, load.loader.pristine()));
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
    parseDoc: (md) => get(parserCtx)(md),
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
  const serializeNodes = (nodes) => {
    const schema = get(editorViewCtx).state.schema;
    return get(serializerCtx)(schema.topNodeType.create(null, nodes)).replace(/\n+$/, '');
  };
  // Per top-level node, made when first asked for: a large document is
  // not serialized to be shown, nor to find the few blocks a save changed.
  const entries = new WeakMap(); // top-level node -> {node, id, text, sig}
  let ids = 0;
  const entryOf = (node) => {
    let e = entries.get(node);
    if (e) return e;
    let text;
    let sig;
    e = {
      node,
      id: ids++,
      get text() {
        return (text ??= serializeNodes([node]));
      },
      get sig() {
        return (sig ??= nodeSignature(node));
      },
    };
    entries.set(node, e);
    return e;
  };
  const blocksOfDoc = new WeakMap(); // doc -> its block list
  const blocksOf = (doc) => {
    let out = blocksOfDoc.get(doc);
    if (out) return out;
    const blocks = [];
    // A block that writes nothing (an empty paragraph) is not a block of
    // the file; only a block without text can be one.
    doc.forEach((node) => {
      const e = entryOf(node);
      if (hasText(node) || e.text !== '') blocks.push(e);
    });
    let text;
    out = {
      /** The Markdown of the whole document (made when asked for). */
      get text() {
        return (text ??= blocks.map((b) => b.text).join('\n\n'));
      },
      /** Equal for two documents of the same blocks (the same nodes): a cheap check for "unchanged". */
      key: blocks.map((b) => b.id).join(','),
      blocks,
      // Markdown of blocks [i, j) written together, so that neighbours
      // such as two lists are told apart the way the serializer does it.
      run: (i, j) => (j - i === 1 ? blocks[i].text : serializeNodes(blocks.slice(i, j).map((b) => b.node))),
      // The same blocks written in the file's own style, in place of the
      // original blocks `origins` (see markdown/writer.js); null if not.
      write: (i, j, origins, context, lead) =>
        writerFor(context).write(
          blocks.slice(i, j).map((b) => b.node),
          origins,
          (k) => blocks[i + k].text,
          lead,
        ),
    };
    blocksOfDoc.set(doc, out);
    return out;
  };
  return {
    /**
     * The editor's Markdown for its document, block by block: {text, key,
     * blocks: [{text, sig, node, id}], run(i, j), write(...)}. Texts are
     * made when first read, and a block's only once.
     */
    blocks() {
      whole();
      return blocksOf(get(editorViewCtx).state.doc);
    },
    /**
     * Like blocks(), for the document as it is now, computed when called;
     * for a document being loaded, as loaded, without the edits made since.
     */
    snapshotBlocks() {
      if (load.loader && !load.loader.cancelled) {
        const loader = load.loader;
        return () => {
          whole();
          return load.loader === loader ? blocksOf(pristineDoc()) : blocksOf(get(editorViewCtx).state.doc);
        };
      }
      const doc = get(editorViewCtx).state.doc;
      return () => blocksOf(doc);
    },
    /** Whether part of the document is still being put in. */
    get loading() {
      return !!load.loader?.loading;
    },
    /** Resolves when the whole document is in the editor. */
    get loaded() {
      return load.loader ? load.loader.loaded : Promise.resolve();
    },
    /** Puts the rest of a document being loaded in now. */
    finishLoading: whole,
    /** The top-level syntax tree of `text`, from the editor's last parse when it was of this text. */
    sourceTree(text) {
      if (text === markdown) whole();
      return captured.text === text ? captured.tree : get(remarkCtx).parse(text);
    },
    editor,
    /** The editor's Markdown for its current document. */
    serialize() {
      whole();
      return get(serializerCtx)(get(editorViewCtx).state.doc);
    },
    /** A function giving the Markdown of the document as it is now, later. */
    snapshot() {
      whole();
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
    setMarkdown(text, { addToHistory = false } = {}) {
      load.loader?.cancel();
      load.loader = null;
      const view = get(editorViewCtx);
      const tr = replaceDocument(view.state, parsedDoc(editor.ctx, text, captured));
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
        // A row or column added goes on with the caret in its new cell.
        const view = get(editorViewCtx);
        const added = name === 'rowAfter' || name === 'colAfter' ? cellToAdd(view.state, name === 'rowAfter' ? 'row' : 'column') : null;
        editor.action(callCommand(cmd.key, payload));
        if (added) caretToCell(view.state, view.dispatch, added);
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
      load.loader?.cancel();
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

function hasText(node) {
  let found = false;
  node.descendants((n) => {
    if (n.isText) found = true;
    return !found;
  });
  return found;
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
