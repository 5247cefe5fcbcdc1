// The modal dialogs of index.html: a name (or any one line of text), a
// confirmation, and the side-by-side comparison of a conflict (opening a
// document is quick-open.js). Each gives a promise of the person's answer.
import { nameProblem } from '../names.js';
import { renderComparison } from '../compare.js';

/**
 * Shows `dialog` until its form is submitted with `onSubmit()` giving a value
 * (undefined keeps it open), or it is cancelled (null).
 */
export function modal(dialog, { onSubmit, focus }) {
  return new Promise((resolve) => {
    const form = dialog.querySelector('form');
    const done = (value) => {
      form.removeEventListener('submit', submit);
      dialog.removeEventListener('close', closed);
      for (const b of dialog.querySelectorAll('[data-close]')) b.removeEventListener('click', cancel);
      if (dialog.open) dialog.close();
      resolve(value);
    };
    const submit = async (e) => {
      e.preventDefault();
      const v = await onSubmit();
      if (v !== undefined) done(v);
    };
    const cancel = () => done(null);
    // A close event comes a moment after the closing: one that finds the
    // dialog open again is an earlier closing's, not this showing's.
    const closed = () => !dialog.open && done(null);
    form.addEventListener('submit', submit);
    dialog.addEventListener('close', closed);
    for (const b of dialog.querySelectorAll('[data-close]')) b.addEventListener('click', cancel);
    dialog.showModal();
    focus?.focus();
  });
}

/** The dialogs, found by their ids in `doc`. */
export function createDialogs(doc = document) {
  const $ = (id) => doc.getElementById(id);

  /**
   * Asks for a name (or any text); `check(value)` gives an error text, a
   * promise of one, or null when the value may be taken. Null when cancelled.
   */
  function askName({ title, label = 'Name', value = '', hint = '', ok = 'OK', check = nameProblem, trim = true }) {
    const dialog = $('dlg-name');
    const input = $('name-input');
    const error = $('name-error');
    const okButton = $('name-ok');
    $('dlg-name-title').textContent = title;
    $('name-label').textContent = label;
    $('name-hint').textContent = hint;
    okButton.textContent = ok;
    input.value = value;
    error.textContent = '';
    input.oninput = () => (error.textContent = '');
    const pending = modal(dialog, {
      focus: input,
      onSubmit: async () => {
        const v = trim ? input.value.trim() : input.value;
        error.textContent = '';
        okButton.disabled = true;
        try {
          const problem = await check(v);
          if (problem) {
            error.textContent = problem;
            input.focus();
            return undefined;
          }
          return v;
        } finally {
          okButton.disabled = false;
        }
      },
    });
    // Put the cursor before ".md" so typing replaces the name, not the ending.
    const dot = value.lastIndexOf('.md');
    if (dot > 0) input.setSelectionRange(value.lastIndexOf('/') + 1, dot);
    return pending;
  }

  /** Asks to confirm; true when the person chose `ok`. */
  function confirm(title, text, ok = 'OK') {
    $('dlg-confirm-title').textContent = title;
    $('confirm-text').textContent = text;
    $('confirm-ok').textContent = ok;
    return modal($('dlg-confirm'), { focus: $('confirm-ok'), onSubmit: () => true }).then((v) => v === true);
  }

  /**
   * Shows two versions side by side ({mine, theirs}) with a button to choose
   * each: `labels` = {title, mineTitle, theirsTitle, mineLabel, theirsLabel}.
   * Gives "mine", "theirs", or null when closed without a choice.
   */
  function compare({ mine, theirs }, labels) {
    const dialog = $('dlg-compare');
    $('dlg-compare-title').textContent = labels.title;
    $('compare-mine-title').textContent = labels.mineTitle;
    $('compare-theirs-title').textContent = labels.theirsTitle;
    const mineButton = $('compare-mine-btn');
    const theirsButton = $('compare-theirs-btn');
    mineButton.textContent = labels.mineLabel;
    theirsButton.textContent = labels.theirsLabel;
    renderComparison($('compare-mine'), $('compare-theirs'), mine, theirs);
    let choice = null;
    const pick = (side) => () => {
      choice = side;
      dialog.close();
    };
    mineButton.onclick = pick('mine');
    theirsButton.onclick = pick('theirs');
    return modal(dialog, { focus: mineButton, onSubmit: () => null }).then(() => {
      mineButton.onclick = theirsButton.onclick = null;
      return choice;
    });
  }

  return { askName, confirm, compare };
}
