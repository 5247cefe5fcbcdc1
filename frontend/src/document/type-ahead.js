// Text typed while a document is being opened belongs to that document. A
// person who chose a name and pressed Enter types on at once, while the
// dialog's answer is still on its way and the document still loading: those
// keys would otherwise land in the dialog that has already answered, or in the
// document being left. Held here, they are put in at the caret once the
// opened document has the focus.

/** A single printable character with no modifier: text, not a command. */
function isText(e) {
  return !e.ctrlKey && !e.metaKey && !e.altKey && !e.isComposing && [...e.key].length === 1;
}

/**
 * Holds the text keys of `target` (capturing, before any handler) from
 * hold() until release().
 */
export function createTypeAhead(target = globalThis.document) {
  let held = null;
  let fields = false;
  target.addEventListener(
    'keydown',
    (e) => {
      if (held === null || !isText(e)) return;
      // A field the person went to meanwhile (quick open, the search) keeps
      // its keys, unless it is the one whose answer is being worked out.
      if (!fields && e.target instanceof Element && e.target.closest('input, textarea, select')) return;
      e.preventDefault();
      e.stopPropagation();
      held += e.key;
    },
    true,
  );
  return {
    /**
     * Starts holding (holding already, it goes on with what it has);
     * `fields`: keys typed into text fields too (the dialog that answered).
     */
    hold({ fields: inFields = false } = {}) {
      if (held === null) held = '';
      fields ||= inFields;
    },
    get holding() {
      return held !== null;
    },
    /** Stops holding; gives the text held. */
    release() {
      const text = held ?? '';
      held = null;
      fields = false;
      return text;
    },
  };
}

/**
 * Puts `text` into the text field `el` at its caret; with `notify`, tells its
 * listeners as typing would.
 */
export function typeInto(el, text, { notify = true } = {}) {
  if (!text || typeof el?.setRangeText !== 'function') return;
  el.setRangeText(text, el.selectionStart ?? el.value.length, el.selectionEnd ?? el.value.length, 'end');
  if (notify) el.dispatchEvent(new Event('input', { bubbles: true }));
}
