// The editor's behaviour beyond Milkdown's presets, installed by
// markdown-editor.js: leaving a code block or a table at its edge, Delete
// in an empty line (empty-line-delete.js), a row
// added by Tab in a table's last cell, reporting the formatting at the
// selection, and the table tools.
import { commandsCtx } from '@milkdown/kit/core';
import { addRowAfterCommand } from '@milkdown/kit/preset/gfm';
import { chainCommands } from '@milkdown/kit/prose/commands';
import { keymap } from '@milkdown/kit/prose/keymap';
import { Plugin } from '@milkdown/kit/prose/state';
import { $prose } from '@milkdown/kit/utils';
import { codeBlockKeys } from './code-block-exit.js';
import { deleteEmptyLineForward } from './empty-line-delete.js';
import { formatState } from './format-state.js';
import { TABLE_TOOLS, leaveTableDown, leaveTableUp, tabFromLastCell } from './table-tools.js';

/** Milkdown plugins; `onFormat(state)` gets formatState() whenever the selection or the document changes. */
export function editorExtras({ onFormat } = {}) {
  const plugins = [
    $prose((ctx) =>
      keymap({
        ...codeBlockKeys,
        ArrowDown: chainCommands(codeBlockKeys.ArrowDown, leaveTableDown),
        ArrowUp: chainCommands(codeBlockKeys.ArrowUp, leaveTableUp),
        Delete: deleteEmptyLineForward,
        Tab: tabFromLastCell(() => ctx.get(commandsCtx).call(addRowAfterCommand.key)),
      }),
    ),
  ];
  if (onFormat) {
    plugins.push(
      $prose(
        () =>
          new Plugin({
            view(view) {
              onFormat(formatState(view.state));
              return {
                update(v, prev) {
                  if (v.state.selection !== prev.selection || v.state.doc !== prev.doc || v.state.storedMarks !== prev.storedMarks) {
                    onFormat(formatState(v.state));
                  }
                },
              };
            },
          }),
      ),
    );
  }
  return plugins;
}

/** Runs the extra tool `name` on `view`; false when there is no such tool. */
export function runExtraTool(view, name) {
  const command = TABLE_TOOLS[name];
  if (!command) return false;
  command(view.state, view.dispatch, view);
  return true;
}
