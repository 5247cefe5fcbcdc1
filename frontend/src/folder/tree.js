// The folder's listing as a tree of folders and files, and the rows of that
// tree a person sees with some folders open. Folders are named by their path
// without a trailing "/" ("notes/2026"); the top of the tree is "".

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

/** Orders names as a file manager does: case and accents aside, numbers by value. */
export function compareNames(a, b) {
  return collator.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);
}

/**
 * The tree of `files` (listing entries, {name, ...}): each folder is {name,
 * path, folders: [...], files: [entry]}, folders and files each ordered by
 * compareNames.
 */
export function buildTree(files) {
  const root = { name: '', path: '', folders: [], files: [] };
  const folders = new Map([['', root]]);
  const folderOf = (path) => {
    let f = folders.get(path);
    if (f) return f;
    const slash = path.lastIndexOf('/');
    const parent = folderOf(slash < 0 ? '' : path.slice(0, slash));
    f = { name: path.slice(slash + 1), path, folders: [], files: [] };
    parent.folders.push(f);
    folders.set(path, f);
    return f;
  };
  for (const entry of files) {
    const slash = entry.name.lastIndexOf('/');
    folderOf(slash < 0 ? '' : entry.name.slice(0, slash)).files.push(entry);
  }
  for (const node of folders.values()) {
    node.folders.sort((a, b) => compareNames(a.name, b.name));
    if (node.files.length > 1) {
      const keyed = node.files.map((entry) => ({ key: baseName(entry.name), entry }));
      keyed.sort((a, b) => compareNames(a.key, b.key));
      node.files = keyed.map((k) => k.entry);
    }
  }
  return root;
}

/** The last segment of a name. */
export function baseName(name) {
  return name.slice(name.lastIndexOf('/') + 1);
}

/** The folder holding `name` ("" at the top). */
export function parentFolder(name) {
  const slash = name.lastIndexOf('/');
  return slash < 0 ? '' : name.slice(0, slash);
}

/** The folders that hold `name`, outermost first ("a", "a/b" for "a/b/c.md"). */
export function ancestors(name) {
  const out = [];
  for (let i = name.indexOf('/'); i >= 0; i = name.indexOf('/', i + 1)) out.push(name.slice(0, i));
  return out;
}

/**
 * The rows shown for `root` where `isOpen(path)` tells which folders are
 * open: {kind: "folder", path, name, depth, open} or {kind: "file", path,
 * name, depth, entry}, in display order (a folder's folders, then its files).
 */
export function visibleRows(root, isOpen) {
  const rows = [];
  const walk = (node, depth) => {
    for (const f of node.folders) {
      const open = isOpen(f.path);
      rows.push({ kind: 'folder', path: f.path, name: f.name, depth, open });
      if (open) walk(f, depth + 1);
    }
    for (const entry of node.files) rows.push({ kind: 'file', path: entry.name, name: baseName(entry.name), depth, entry });
  };
  walk(root, 0);
  return rows;
}
