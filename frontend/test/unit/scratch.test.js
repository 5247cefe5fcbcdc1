import { test } from 'vitest';
import { createMarkdownEditor } from '../../src/markdown-editor.js';
import { compose, makeBaseline, splitEnvelope } from '../../src/preserve.js';

test('scratch', async () => {
  const root = document.createElement('div');
  document.body.append(root);
  const cases = [
    ['See [spec][cm] &copy; x&nbsp;y  \nline two \nthree EDIT\n\n[cm]: /u\n', 'EDIT', ' #tag [[Other note]] [not a link] $5 * 2 a_b_c'],
    ['+ one\n+ two EDIT\n    + nested\n\n1) a\n2) b\n', 'EDIT', ' more'],
    ['Title EDIT\n=====\n\ntext\n', 'EDIT', '!'],
    ['- [ ] a EDIT\n- [x] b\n', 'EDIT', 'x'],
    ['> quote *em* EDIT\n> more\n', 'EDIT', ' __x__'],
    ['| a | b |\n|:--|--:|\n| 1 | 2 EDIT |\n', 'EDIT', 'z'],
    ['~~~~py\ncode EDIT\n~~~~\n', 'EDIT', ' more'],
  ];
  for (const [raw, word, typed] of cases) {
    const editor = await createMarkdownEditor(root, splitEnvelope(raw).body);
    const base = makeBaseline(raw, editor.blocks(), (t) => editor.sourceTree(t));
    const view = editor.view;
    let at = -1;
    view.state.doc.descendants((node, pos) => {
      if (at < 0 && node.isText && node.text.includes(word)) at = pos + node.text.indexOf(word) + word.length;
    });
    view.dispatch(view.state.tr.insertText(typed, at));
    console.log(JSON.stringify(raw), '\n=>', JSON.stringify(compose(base, editor.blocks())));
    await editor.destroy();
    root.replaceChildren();
  }
});
