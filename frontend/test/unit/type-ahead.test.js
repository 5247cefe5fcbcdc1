import { describe, expect, test } from 'vitest';
import { createTypeAhead } from '../../src/document/type-ahead.js';
import { modal } from '../../src/ui/dialogs.js';

const key = (el, k, opts = {}) => {
  const e = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...opts });
  el.dispatchEvent(e);
  return e.defaultPrevented;
};

describe('keys typed while a document opens', () => {
  test('only text keys are held, from hold() to release()', () => {
    const root = document.createElement('div');
    const input = document.createElement('input');
    root.append(input);
    const ahead = createTypeAhead(root);
    expect(key(input, 'a')).toBe(false);
    ahead.hold({ fields: true });
    const prevented = ['H', 'é', '😀', ' ', 'Enter', 'Backspace', 'ArrowLeft'].map((k) => key(input, k));
    expect(prevented).toEqual([true, true, true, true, false, false, false]);
    expect(key(input, 's', { ctrlKey: true })).toBe(false);
    expect(key(input, 'p', { metaKey: true })).toBe(false);
    expect(ahead.release()).toBe('Hé😀 ');
    expect(ahead.holding).toBe(false);
    // Held for a document that opens, a text field keeps its keys; held for
    // a dialog's answer, its field too gives them.
    const outside = document.createElement('div');
    root.append(outside);
    ahead.hold();
    expect([key(input, 'q'), key(outside, 'r')]).toEqual([false, true]);
    ahead.hold({ fields: true });
    expect(key(input, 's')).toBe(true);
    expect(ahead.release()).toBe('rs');
    ahead.hold();
    expect(key(input, 't')).toBe(false);
    ahead.release();
    expect(key(input, 'b')).toBe(false);
    expect(ahead.release()).toBe('');
  });

  function dialogWithForm() {
    const dialog = document.createElement('dialog');
    const form = document.createElement('form');
    const input = document.createElement('input');
    form.append(input);
    dialog.append(form);
    document.body.replaceChildren(dialog);
    return { dialog, form, input };
  }

  test('a dialog that opens a document holds what is typed once submitted; kept open, it gets the text back at its caret', async () => {
    const { dialog, form, input } = dialogWithForm();
    const ahead = createTypeAhead(document);
    let answer;
    const answers = [];
    const shown = modal(dialog, { focus: input, typeAhead: ahead, onSubmit: () => new Promise((r) => (answer = r)) });
    input.value = 'taken.md';
    input.setSelectionRange(8, 8);
    form.dispatchEvent(new Event('submit', { cancelable: true }));
    expect(key(input, 'x')).toBe(true);
    answer(undefined); // refused: the dialog stays
    await new Promise((r) => setTimeout(r));
    expect(input.value).toBe('taken.mdx');
    expect(ahead.holding).toBe(false);
    expect(dialog.open).toBe(true);

    form.dispatchEvent(new Event('submit', { cancelable: true }));
    for (const k of 'Hi') key(input, k);
    answer('new.md');
    answers.push(await shown);
    expect(answers).toEqual(['new.md']);
    expect(input.value).toBe('taken.mdx');
    // Still held: the document it opens takes it.
    expect(ahead.release()).toBe('Hi');
  });

  test('a dialog closed while its answer is worked out lets the keys go', async () => {
    const { dialog, form, input } = dialogWithForm();
    const ahead = createTypeAhead(document);
    const shown = modal(dialog, { focus: input, typeAhead: ahead, onSubmit: () => new Promise(() => {}) });
    form.dispatchEvent(new Event('submit', { cancelable: true }));
    expect(ahead.holding).toBe(true);
    dialog.close();
    dialog.dispatchEvent(new Event('close'));
    expect(await shown).toBe(null);
    expect(ahead.holding).toBe(false);
  });
});
