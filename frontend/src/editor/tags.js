// `#tags` in the text shown as tags (decorations over the text as typed); a
// click on one shows the notes that use it.
import { $prose } from '@milkdown/kit/utils';
import { Decoration } from '@milkdown/kit/prose/view';
import { findTags } from '../folder/note-scan.js';
import { scanPlugin } from './inline-scan.js';

/** `onTag(tag)` runs for a click on a tag. */
export function tagPlugins({ onTag }) {
  const { plugin } = scanPlugin(
    'tags',
    (_node, start, text) =>
      findTags(text).map((t) => Decoration.inline(start + t.index, start + t.index + 1 + t.tag.length, { class: 'tag-mark', 'data-tag': t.tag, title: `#${t.tag}: the notes using it` })),
    {
      props: {
        handleClick(_view, _pos, event) {
          const tag = event.target.closest?.('.tag-mark')?.dataset.tag;
          if (!tag || event.button !== 0 || !(event.ctrlKey || event.metaKey || event.altKey)) return false;
          onTag(tag);
          return true;
        },
      },
    },
  );
  return [$prose(() => plugin)];
}
