// Notes that know each other, wired to the page: wikilinks in the editor
// resolved from the folder's listing, followed and created, and completed
// from the folder's names, aliases and headings; `#tags` in the text; the
// panel beside the note with its outline, its links and the folder's tags.
import { $prose } from '@milkdown/kit/utils';
import { Plugin } from '@milkdown/kit/prose/state';
import { hashFor, nameProblem } from '../document/names.js';
import { createAliases } from '../folder/aliases.js';
import { scanNote } from '../folder/note-scan.js';
import { createCompletion, linkIndex, newNoteName, resolveWikilink, targetFor } from '../folder/wikilinks.js';
import { fileUrl } from '../server/folder-api.js';
import { noteHeadings, noteLinks, noteTags, notesWithTag, NO_INDEX, writeIfUnchanged } from '../server/notes-api.js';
import { wikilinkPlugins } from '../editor/wikilinks.js';
import { rescan } from '../editor/inline-scan.js';
import { tagPlugins } from '../editor/tags.js';
import { highlightPlugins } from '../editor/highlight.js';
import { mathPlugins } from '../editor/math.js';
import { mermaidPlugins } from '../editor/mermaid.js';
import { createSidePanel } from './side-panel.js';
import { createLinksPanel, createOutline, createTagsPanel, linkMention } from './note-panels.js';
import { createLinkKeeper, moveClosed } from '../document/rename-links.js';
import './notes.css';

/**
 * @param {object} o
 * @param {import('../folder/folder.js').Folder} o.folder the listing
 * @param {(name: string, opts?: object) => void} o.navigate opens a document ({at: {fragment}})
 * @param {(url: string) => void} o.openTab opens an address in a new tab
 * @param {(text: string) => void} o.say a short message
 * @param {(name: string) => Promise<string|null>} o.createMissing creates an empty document; why not, or null
 * @param {(name: string) => Promise<string|null>} o.read a document's text
 * @param {(q: string) => Promise<{results: object[]}>} o.search the folder's search
 * @param {() => import('prosemirror-view').EditorView | null} o.view the open editor's view
 * @param {() => string | null} o.source the open document's file text as the editor holds it
 */
export function createNotes({ folder, navigate, openTab, say, createMissing, read, search, view, source }) {
  let files = null;
  let index = linkIndex([]);
  let completer = null;
  let completerAliases = null;
  const current = () => {
    if (folder.files !== files) {
      files = folder.files;
      index = linkIndex(files);
      completer = null;
    }
    return index;
  };
  const aliases = createAliases({ search, read, files: () => folder.files });
  const complete = (query, from) => {
    const idx = current();
    aliases.refresh().then(() => {
      if (aliases.current !== completerAliases) completer = null;
    });
    if (!completer) {
      completerAliases = aliases.current;
      completer = createCompletion(idx, folder.documentNames(), completerAliases);
    }
    return completer(query, from);
  };
  const resolve = (from) => (target) => {
    const name = resolveWikilink(target, from, current());
    return name ? { name } : null;
  };
  const headings = async (name) => {
    try {
      return await noteHeadings(name);
    } catch (err) {
      if (err.message !== NO_INDEX) throw err;
      const text = await read(name);
      return text === null ? [] : scanNote(text).headings;
    }
  };

  /** Goes where wikilink `link` of document `from` leads; an unresolved one creates its note first. */
  const follow = async (link, from, { newTab = false } = {}) => {
    const at = link.heading ? { fragment: link.heading } : null;
    if (link.target === '') return navigate(from, { at });
    let name = resolveWikilink(link.target, from, current());
    // Before a note is created, the listing is read again: it may be there.
    if (!name) {
      await folder.refresh();
      name = resolveWikilink(link.target, from, current());
    }
    if (name && !folder.get(name)?.document) return openTab(fileUrl(name));
    if (!name) {
      name = newNoteName(link.target, from);
      const problem = nameProblem(name) ?? (await createMissing(name));
      if (problem) return say(`"${name}" could not be created: ${problem}`);
      await folder.refresh();
    }
    return newTab ? openTab(hashFor(name)) : navigate(name, { at });
  };

  let handle = null;
  let mathKey = null;
  let panels = null;
  folder.addEventListener('change', () => {
    const v = view();
    if (handle && v) handle.refresh(v);
    panels?.folderChanged();
  });

  // Makes the first mention of `stem` on `line` of document `doc` a wikilink to the open note.
  const linkIn = async (doc, line, stem, openName) => {
    try {
      const text = await read(doc);
      const changed = text === null ? null : linkMention(text, line, stem, targetFor(openName, doc, current()));
      if (changed === null) {
        say(`"${doc}" no longer names "${stem}" on line ${line}.`);
        return false;
      }
      if ((await writeIfUnchanged(doc, changed, text)) !== 'saved') {
        say(`"${doc}" changed meanwhile; nothing was written.`);
        return false;
      }
      await folder.refresh();
      return true;
    } catch (err) {
      say(err.message);
      return false;
    }
  };

  let workspaceOf = () => null;
  let keeper = null;
  let closedMoves = null;
  return {
    /**
     * Keeps links right through renames and moves: `confirm` and `toast`
     * talk to the person, `api` and `checkFree` (a name is free) move a
     * document that is not open. Gives the keeper for the workspace.
     */
    linkKeeper({ confirm, toast, api, checkFree, workspace: getWorkspace }) {
      closedMoves = { api, checkFree };
      keeper = createLinkKeeper({
        files: () => folder.files,
        links: noteLinks,
        search,
        read,
        write: writeIfUnchanged,
        open: () => getWorkspace()?.current ?? null,
        confirm,
        toast,
        moveBack: async (from, to) => {
          const ws = getWorkspace();
          const problem = ws?.current?.name === from ? await ws.renameTo(to, { keepLinks: false }) : await moveClosed(closedMoves, from, to);
          await folder.refresh();
          return problem;
        },
      });
      workspaceOf = getWorkspace;
      return keeper;
    },
    /** Moves document `name` into `into` (a folder, "" the top), keeping the links to it. */
    async move(name, into) {
      const to = (into ? `${into}/` : '') + name.slice(name.lastIndexOf('/') + 1);
      if (to === name || !keeper) return;
      const ws = workspaceOf();
      if (ws?.current?.name === name) {
        const problem = await ws.renameTo(to);
        if (problem) say(problem);
        return;
      }
      const prepared = keeper.prepare(name);
      const problem = await moveClosed(closedMoves, name, to);
      if (problem) return say(`Not moved: ${problem}`);
      await folder.refresh();
      await keeper.renamed(name, to, prepared);
    },
    /** The Milkdown plugins for the editor of document `name`. */
    editorPlugins(name) {
      handle = wikilinkPlugins(() => name, {
        resolve: resolve(name),
        follow: (link, opts) => follow(link, name, opts),
        complete,
        headings,
      });
      const math = mathPlugins({ source });
      mathKey = math.key;
      const watch = $prose(
        () =>
          new Plugin({
            view: () => ({
              update(v, prev) {
                if (v.state.doc !== prev.doc) panels?.edited();
              },
            }),
          }),
      );
      return [
        ...handle.plugins,
        ...tagPlugins({ onTag: (tag) => panels?.showTag(tag) }),
        ...highlightPlugins(),
        ...math.plugins,
        ...mermaidPlugins(),
        watch,
      ];
    },
    follow,
    /**
     * The panel beside the note, in the page's elements (`$(id)`: #context
     * with its tabs, panes and lists); `current()` names the open document.
     * Gives {opened(), closed()} for the workspace's events.
     */
    panels($, { current }) {
      const els = {
        panel: $('context'),
        toggle: $('btn-context'),
        close: $('btn-context-close'),
        outline: $('outline'),
        outlineNote: $('outline-note'),
        links: $('links'),
        tags: $('tags'),
      };
      const openAt = (name, line) => {
        side.chosen();
        navigate(name, { at: line ? { line } : null });
      };
      const outline = createOutline({ list: els.outline, note: els.outlineNote }, { view });
      const links = createLinksPanel(els.links, { name: current, links: noteLinks, search, open: openAt, linkIn: (doc, line, stem) => linkIn(doc, line, stem, current()) });
      const tags = createTagsPanel(els.tags, { tags: noteTags, tagged: notesWithTag, open: openAt });
      const stale = { links: true, tags: true };
      const show = (which) => {
        if (which === 'outline') outline.changed({ now: true });
        if (which === 'links' && stale.links) {
          stale.links = false;
          links.refresh();
        }
        if (which === 'tags' && stale.tags) {
          stale.tags = false;
          tags.refresh();
        }
      };
      const side = createSidePanel(
        {
          sidebar: els.panel,
          toggle: els.toggle,
          close: els.close,
          tabs: { outline: $('tab-outline'), links: $('tab-links'), tags: $('tab-tags') },
          panes: { outline: $('pane-outline'), links: $('pane-links'), tags: $('pane-tags') },
        },
        { shownKey: 'scribbet.context', bodyClass: 'with-context', onShow: show },
      );
      let timer = null;
      panels = {
        edited: () => side.shown && side.selected === 'outline' && outline.changed(),
        // What the folder's index says changes with every save: read again
        // shortly, now if it is in sight, else when it comes into sight.
        folderChanged: () => {
          stale.links = stale.tags = true;
          clearTimeout(timer);
          timer = setTimeout(() => side.shown && show(side.selected), 400);
        },
        showTag: (tag) => {
          side.show('tags');
          tags.choose(tag);
        },
      };
      const opened = () => {
        stale.links = true;
        if (side.shown) show(side.selected);
      };
      // The formulas are typeset as the file writes them, known once it is
      // open and again after each save.
      const typesetAgain = () => {
        const v = view();
        if (v && mathKey) rescan(v, mathKey);
      };
      return {
        opened: () => (opened(), typesetAgain()),
        closed: opened,
        saved: typesetAgain,
      };
    },
  };
}
