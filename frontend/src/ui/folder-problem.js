// A notes folder the server cannot read is said at the top of the page,
// with what to do, and not only in the side panel (folded away on a phone).

/**
 * Shows `folder.problem` (see Folder) as a warning banner in `banners` while
 * it lasts, with a button that reads the folder again.
 */
export function showFolderProblems(folder, banners) {
  let shown = '';
  folder.addEventListener('change', () => {
    if (folder.problem === shown) return;
    shown = folder.problem;
    if (!shown) {
      banners.clear('folder');
      return;
    }
    banners.show('folder', shown, [{ label: 'Try again', run: () => folder.refresh(), keep: true }], 'warn');
  });
}
