// The modal dialogs of index.html: a name (or any one line of text), a
// confirmation, and the side-by-side comparison of a conflict (opening a
// document is quick-open.js). Each gives a promise of the person's answer.
import { nameProblem } from '../document/names.js';
import { renderComparison } from './compare.js';
import { typeInto } from '../document/type-ahead.js';

/**
 * Shows `dialog` until its form is submitted with `onSubmit()` giving a value
 * (undefined keeps it open), or it is cancelled (null). With `typeAhead`
 * (a dialog whose answer opens a document), text typed while the answer is
 * worked out is held for that document; kept open, the dialog gets it back.
 */
export function modal(dialog, { onSubmit, focus, typeAhead = null }) {
  return new Promise((resolve) => {
    const form = dialog.querySelector('form');
    const done = (value) => {
      form.removeEventListener('submit', submit);
      dialog.removeEventListener('close', closed);
      for (const b of dialog.querySelectorAll('[data-close]')) b.removeEventListener('click', cancel);
      if (dialog.open) dialog.close();
      if (value === null) typeAhead?.release();
      resolve(value);
    };
    const submit = async (e) => {
      e.preventDefault();
      typeAhead?.hold({ fields: true });
      const v = await onSubmit();
      if (v !== undefined) done(v);
      // Kept open (its error shown), the dialog gets back what was typed.
      else if (typeAhead) typeInto(dialog.contains(document.activeElement) ? document.activeElement : focus, typeAhead.release(), { notify: false });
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
export function createDialogs(doc = document, { typeAhead = null } = {}) {
  const $ = (id) => doc.getElementById(id);

  /**
   * Asks for a name (or any text); `check(value)` gives an error text, a
   * promise of one, or null when the value may be taken. Null when cancelled.
   * `opens`: the answer names a document that is opened next (see modal).
   */
  function askName({ title, label = 'Name', value = '', hint = '', ok = 'OK', check = nameProblem, trim = true, opens = false }) {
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
      typeAhead: opens ? typeAhead : null,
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
