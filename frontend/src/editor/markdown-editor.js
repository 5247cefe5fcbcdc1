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
  headingKeymap,
  headingSchema,
  inlineCodeSchema,
  listItemKeymap,
  markInputRules,
  remarkPreserveEmptyLinePlugin,
  strongSchema,
  syncHeadingIdPlugin,
  syncListOrderPlugin,
  wrapInHeadingInputRule,
  wrapInBlockquoteInputRule,
  wrapInBulletListInputRule,
  wrapInOrderedListInputRule,
  insertHrInputRule,
} from '@milkdown/kit/preset/commonmark';
import {
  extendListItemSchemaForTask,
  gfm,
  strikethroughInputRule,
  tableCellSchema,
  tableHeaderSchema,
  wrapInTaskListInputRule,
} from '@milkdown/kit/preset/gfm';
import { listOrderPlugin } from './markdown/list-order.js';
import { remarkSourceTree } from './markdown/source-tree.js';
import { codeSpanText } from './markdown/inline.js';
import './markdown/editor.css';
import { clipboard } from '@milkdown/kit/plugin/clipboard';
import { keymap } from '@milkdown/kit/prose/keymap';
import { $prose, $remark, callCommand } from '@milkdown/kit/utils';
import { Plugin, Selection } from '@milkdown/kit/prose/state';
import { createDocParser } from './markdown/doc-parser.js';
import { groupAll, groupKeeper, groupSchema, groupsAllowed, GROUP } from './markdown/groups.js';
import { Loader, loadsInParts } from './markdown/loader.js';
import { createWriter } from './markdown/writer.js';
import { detectStyle } from './markdown/style.js';
import { Source, flush, sourceKey, sourcePlugin, syncTransaction, textTransaction } from './source/source.js';
import { history as sourceHistory, redo, undo } from './source/history.js';
import { nestedDefinitions, splitEnvelope } from './preserve.js';
import { editorExtras, runExtraTool } from './editor-extras.js';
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
};

/**
 * Creates an editor in `root` holding the file text `text` (front matter,
 * byte order mark and line endings included: the editor keeps them).
 * `onChange()` is called after every change of the document made by the
 * person (not by setText). `editable()` says whether typing is allowed now;
 * `onFormat(state)` gets the formatting at the selection (see
 * format-state.js) as it changes; `plugins` are more Milkdown plugins
 * (links, images). With `progressive`, a long document is loaded in the
 * background (markdown/loader.js): the editor is there at once with the
 * opening part, and `loaded` resolves when all of it is in.
 */
export async function createMarkdownEditor(
  root,
  text,
  { onChange = () => {}, editable = () => true, onFormat, progressive = false, plugins = [] } = {},
) {
  const quiet = { on: false };
  const env = splitEnvelope(text);
  const envelope = { prefix: env.prefix, eol: env.eol, crs: env.crs };
  const markdown = env.body;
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
  const load = { loader: null, start: null };
  const kits = { kit: null };
  const typingRules = [
    // After GFM's own: every node read keeps its place in the file.
    $remark('scribbetSourceTree', () => remarkSourceTree),
    $prose(() => listOrderPlugin()),
    // Select all and the end of the document mean all of it: the rest is
    // put in first.
    $prose(
      () =>
        new Plugin({
          props: {
            handleKeyDown(view, e) {
              if (load.loader?.loading && (e.ctrlKey || e.metaKey) && (e.key === 'a' || e.key === 'End' || e.key === 'Home')) load.loader.finishNow();
              return false;
            },
          },
        }),
    ),
    $prose((ctx) => sourcePlugin(kitOf(ctx, kits), () => load.start, sourceHistory)),
    $prose(() =>
      keymap({
        'Mod-z': undo,
        'Shift-Mod-z': redo,
        'Mod-y': redo,
        // The real ends of the document, also where the browser has not laid
        // out what is in between.
        'Mod-End': (state, dispatch) => {
          dispatch?.(state.tr.setSelection(Selection.atEnd(state.doc)).scrollIntoView());
          return true;
        },
        'Mod-Home': (state, dispatch) => {
          dispatch?.(state.tr.setSelection(Selection.atStart(state.doc)).scrollIntoView());
          return true;
        },
      }),
    ),
    $prose(
      () =>
        new Plugin({
          props: {
            handleDOMEvents: {
              beforeinput(view, e) {
                const command = e.inputType === 'historyUndo' ? undo : e.inputType === 'historyRedo' ? redo : null;
                if (!command) return false;
                e.preventDefault();
                return command(view.state, view.dispatch);
              },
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
        doc: progressive && loadsInParts(markdown) ? loaderDoc(ctx, markdown, envelope, load) : parsedDoc(ctx, markdown, envelope, load),
      }));
      ctx.update(editorViewOptionsCtx, (o) => ({ ...o, editable, attributes: { 'aria-label': 'Document', spellcheck: 'true' } }));
      // Emphasis made with the toolbar has no marker of its own: it is
      // written with the document's. A new table has no alignment (a
      // plain "---" row) until one is chosen. A new list item is tight,
      // as a person types a list.
      for (const schema of [emphasisSchema, strongSchema]) ctx.update(schema.key, (prev) => (c) => withDefault(prev(c), 'marker', ''));
      for (const schema of [tableCellSchema, tableHeaderSchema]) ctx.update(schema.key, (prev) => (c) => withDefault(prev(c), 'alignment', null));
      ctx.update(extendListItemSchemaForTask.key, (prev) => (c) => withDefault(prev(c), 'spread', false));
      // Delete at the start of a heading or a list item's block deletes
      // the character after the caret, as everywhere: only Backspace turns
      // the heading down a level or lifts the item.
      ctx.update(headingKeymap.key, (k) => ({ ...k, DowngradeHeading: { ...k.DowngradeHeading, shortcuts: ['Backspace'] } }));
      ctx.update(listItemKeymap.key, (k) => ({ ...k, LiftFirstListItem: { ...k.LiftFirstListItem, shortcuts: ['Backspace'] } }));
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
    // Without the input rules that turn typed Markdown into elements: the
    // typed characters go into the file as typed, and the view shows what
    // the file means (source/source.js). Only the code fence keeps its rule,
    // which writes the closing fence too.
    .use(
      commonmark.filter(
        (p) =>
          !remarkPreserveEmptyLinePlugin.includes(p) &&
          p !== syncHeadingIdPlugin &&
          p !== syncListOrderPlugin &&
          !markInputRules.includes(p) &&
          ![wrapInHeadingInputRule, wrapInBlockquoteInputRule, wrapInBulletListInputRule, wrapInOrderedListInputRule, insertHrInputRule].includes(p),
      ),
    )
    // Before the tables' own keys, which would take ArrowDown in a last row
    // along the row instead of out of the table.
    .use(editorExtras({ onFormat }))
    .use(gfm.filter((p) => p !== strikethroughInputRule && p !== wrapInTaskListInputRule))
    .use(typingRules)
    .use([groupSchema, groupsAllowed, groupKeeper].flat())
    .use(clipboard)
    .use(changes)
    .use(plugins);
  await editor.create();
  if (load.loader) startLoading(editor, load, quiet);
  return wrap(editor, quiet, load, kits);
}

const workerCount = () =>
  typeof Worker === 'undefined' ? 0 : Math.max(1, Math.min(4, ((typeof navigator !== 'undefined' && navigator.hardwareConcurrency) || 2) - 1));

// What the source layer needs from the editor: reading Markdown into nodes,
// writing new nodes in the document's own way, its serializer.
function kitOf(ctx, kits) {
  if (kits.kit) return kits.kit;
  const remark = () => ctx.get(remarkCtx);
  const schema = () => ctx.get(schemaCtx);
  let docParser = null;
  const writers = { key: null, writer: null };
  const serializeNodes = (nodes) => ctx.get(serializerCtx)(schema().topNodeType.create(null, nodes)).replace(/\n+$/, '');
  const writerFor = (src) => {
    // One writer per set of definitions: its style is the document's.
    if (writers.key === src.hidden && writers.writer) return writers.writer;
    // (Blocks an edit touched and not read again yet say nothing.)
    const tree = { type: 'root', children: [...src.entries.filter((e) => e.md && !e.stale).map((e) => e.md), ...src.hidden.filter((h) => !h.stale).map((h) => h.md)] };
    const defs = [...src.hidden.map((h) => src.text.slice(h.from, h.to))];
    for (const e of src.entries) if (e.md) defs.push(...nestedDefinitions(e.md));
    const kit = {
      get schema() {
        return schema();
      },
      get processor() {
        return remark();
      },
      get stringifyOptions() {
        return ctx.get(remarkStringifyOptionsCtx);
      },
      parseDoc: (md) => ctx.get(parserCtx)(md),
      parseTree: (md) => remark().parse(md),
    };
    const shifts = new Map([...src.entries.filter((e) => e.md).map((e) => [e.md, e.from - e.md.position.start.offset]), ...src.hidden.map((h) => [h.md, h.from - h.md.position.start.offset])]);
    writers.style ??= detectStyle(tree, src.text, (block) => shifts.get(block) ?? 0);
    writers.writer = createWriter(kit, { style: writers.style, definitions: defs.join('\n') });
    writers.key = src.hidden;
    return writers.writer;
  };
  kits.kit = {
    parse: (md) => remark().parse(md),
    nodes: (blocks, text, defs) => {
      docParser ??= createDocParser({ schema: schema(), remark: remark() });
      return docParser.nodes(blocks, text, defs);
    },
    write: (nodes, origins, lead, src) => writerFor(src).write(nodes, origins, (j) => serializeNodes([nodes[j]]), lead),
    serialize: serializeNodes,
  };
  return kits.kit;
}

function loaderDoc(ctx, markdown, envelope, load) {
  const schema = ctx.get(schemaCtx);
  const remark = ctx.get(remarkCtx);
  load.loader = new Loader({
    body: markdown,
    docParser: createDocParser({ schema, remark }),
    groupType: schema.marks[GROUP],
    parse: (t) => remark.parse(t),
    workers: workerCount(),
  });
  const nodes = load.loader.headNodes();
  const { mds, hidden } = load.loader.headBlocks();
  load.start = new Source({
    text: markdown,
    entries: mds.map((md) => ({ md, from: md.position.start.offset, to: md.position.end.offset })),
    hidden: hidden.map((md) => ({ md, from: md.position.start.offset, to: md.position.end.offset })),
    envelope,
    tail: load.loader.tailStart(),
  });
  return schema.topNodeType.create(null, nodes);
}

// The loader's changes are not the person's: not in the undo history and
// not a change to save. The text they show is in the source state already.
function startLoading(editor, load, quiet) {
  const view = () => editor.ctx.get(editorViewCtx);
  const apply = (tr, state) => {
    quiet.on = true;
    try {
      view().dispatch(tr.setMeta(sourceKey, { state }).setMeta('addToHistory', false));
    } finally {
      quiet.on = false;
    }
  };
  const { loader } = load;
  loader.start({
    append: (nodes, { mds, hidden }, tail) => {
      const st = view().state;
      const src = sourceKey.getState(st);
      // The person's edits so far are all before the part put in.
      const by = src.text.length - loader.body.length;
      const at = (md) => ({ md, from: md.position.start.offset + by, to: md.position.end.offset + by });
      const next = src.with({ entries: [...src.entries, ...mds.map(at)], hidden: [...src.hidden, ...hidden.map(at)], tail: tail === null ? null : tail + by, defs: null });
      apply(st.tr.insert(st.doc.content.size, nodes), next);
    },
    current: () => view().state.doc,
    replace: (i, node) => {
      const st = view().state;
      const pos = st.doc.resolve(0).posAtIndex(i, 0);
      apply(st.tr.replaceWith(pos, pos + st.doc.child(i).nodeSize, node), sourceKey.getState(st));
    },
  });
}

/** The editor's document for `markdown`, grouped, and its source state. */
function parsedDoc(ctx, markdown, envelope, load) {
  const schema = ctx.get(schemaCtx);
  const { nodes, mds, hidden } = createDocParser({ schema, remark: ctx.get(remarkCtx) }).document(markdown);
  const entries = mds.map((md) => ({ md, from: md.position.start.offset, to: md.position.end.offset }));
  // A document with nothing in it still has a paragraph to type in.
  const content = nodes.length ? nodes : [schema.nodes.paragraph.create()];
  while (entries.length < content.length) entries.push({ md: null, from: markdown.length, to: markdown.length });
  load.start = new Source({
    text: markdown,
    entries,
    hidden: hidden.map((md) => ({ md, from: md.position.start.offset, to: md.position.end.offset })),
    envelope,
  });
  return schema.topNodeType.create(null, groupAll(content, schema.marks[GROUP]));
}

function withDefault(spec, attr, value) {
  return { ...spec, attrs: { ...spec.attrs, [attr]: { ...spec.attrs[attr], default: value } } };
}

function wrap(editor, quiet, load, kits) {
  const get = (key) => editor.ctx.get(key);
  const view = () => get(editorViewCtx);
  const source = () => sourceKey.getState(view().state);
  const settle = () => flush(view(), kitOf(editor.ctx, kits));
  return {
    /** The file's text as it is now: exactly the bytes to save. */
    text() {
      return source().fileText();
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
    finishLoading() {
      load.loader?.finishNow();
    },
    editor,
    /** The source state (source/source.js). */
    source,
    /** The editor's own Markdown for its document (not what is saved: see text()). */
    serialize() {
      load.loader?.finishNow();
      return get(serializerCtx)(view().state.doc);
    },
    /**
     * Replaces the document with file text `text`: what differs is one text
     * edit, and the rest keeps its nodes. `addToHistory` makes it a step
     * that undo takes back; without it, the undo steps on either side of
     * what it changed stay.
     */
    setText(text, { addToHistory = false } = {}) {
      load.loader?.finishNow();
      const v = view();
      const { doc, selection } = v.state;
      const record = (next, src, info, edit) => (addToHistory ? sourceHistory.put(next, src, doc, selection, info) : next.with({ history: sourceHistory.rebase(next, src, edit, info) }));
      const tr = textTransaction(v.state, text, kitOf(editor.ctx, kits), record).setMeta('addToHistory', false);
      quiet.on = true;
      try {
        v.dispatch(tr);
      } finally {
        quiet.on = false;
      }
    },
    /** Starts the undo history afresh: nothing before now can be undone. */
    forgetHistory() {
      const v = view();
      v.dispatch(v.state.tr.setMeta(sourceKey, { state: source().with({ history: null }) }).setMeta('addToHistory', false));
    },
    /** Runs a toolbar command by name (see COMMANDS), then gives focus back. */
    run(name) {
      settle();
      const v = view();
      if (name === 'undo') undo(v.state, v.dispatch);
      else if (name === 'redo') redo(v.state, v.dispatch);
      else if (name === 'task') toggleTask(v);
      else if (!runExtraTool(v, name)) {
        const [cmd, payload] = COMMANDS[name];
        // A row or column added goes on with the caret in its new cell, a
        // new table in its first cell.
        const added = name === 'rowAfter' || name === 'colAfter' ? cellToAdd(v.state, name === 'rowAfter' ? 'row' : 'column') : null;
        const { from } = v.state.selection;
        editor.action(callCommand(cmd.key, payload));
        if (added) caretToCell(v.state, v.dispatch, added);
        if (name === 'table') intoTable(v, from);
      }
      view().focus();
    },
    /** Links the selection to href, or removes the link when href is empty. */
    link(href) {
      settle();
      const v = view();
      const { state } = v;
      const mark = state.schema.marks.link;
      if (!href) {
        const { from, to } = state.selection;
        v.dispatch(state.tr.removeMark(from, to, mark));
      } else if (state.selection.empty) {
        v.dispatch(state.tr.replaceSelectionWith(state.schema.text(href, [mark.create({ href })]), false));
      } else if (state.doc.rangeHasMark(state.selection.from, state.selection.to, mark)) {
        editor.action(callCommand(updateLinkCommand.key, { href }));
      } else {
        editor.action(callCommand(toggleLinkCommand.key, { href }));
      }
      v.focus();
    },
    /** The href of the link at the selection, or "". */
    currentLink() {
      const { state } = view();
      const mark = state.selection.$from.marks().find((m) => m.type.name === 'link');
      return mark ? mark.attrs.href : '';
    },
    get view() {
      return view();
    },
    destroy() {
      load.loader?.cancel();
      return editor.destroy();
    },
  };
}

// The caret into the first cell of the first table at or after `from`.
function intoTable(view, from) {
  const { doc } = view.state;
  let at = -1;
  doc.nodesBetween(Math.max(0, from - 1), doc.content.size, (node, pos) => {
    if (at >= 0) return false;
    if (node.type.name === 'table') at = pos;
    return at < 0;
  });
  if (at >= 0) view.dispatch(view.state.tr.setSelection(Selection.near(doc.resolve(at + 4))));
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
