// Messages outside the dialogs: banners above the document (kept until acted
// on or replaced) and the toast (a short note that goes by itself).

/**
 * Banners in `container`. A banner has a key: showing one replaces an earlier
 * one of the same key. `kind` "warn" makes it an alert.
 */
export function createBanners(container) {
  const clear = (key) => {
    for (const b of container.querySelectorAll(key ? `[data-key="${key}"]` : '.banner')) b.remove();
  };
  return {
    /**
     * Shows `text` with buttons for `actions` ({label, run, primary, keep}):
     * a button removes its banner unless `keep`, then runs.
     */
    show(key, text, actions = [], kind = 'info') {
      clear(key);
      const div = document.createElement('div');
      div.className = `banner ${kind}`;
      div.dataset.key = key;
      div.setAttribute('role', kind === 'warn' ? 'alert' : 'status');
      const p = document.createElement('p');
      p.textContent = text;
      div.append(p);
      for (const a of actions) {
        const b = document.createElement('button');
        b.type = 'button';
        b.textContent = a.label;
        if (a.primary) b.className = 'primary';
        b.addEventListener('click', () => {
          if (!a.keep) div.remove();
          a.run();
        });
        div.append(b);
      }
      container.append(div);
      return div;
    },
    /** Removes the banner of `key`, or every banner without one. */
    clear,
  };
}

/**
 * The toast in `el`: one at a time, with at most one action ({label, run}).
 * With `signal` (an open document's), the toast goes when the signal fires
 * while it is still shown: its action was for that document.
 */
export function createToast(el) {
  let timer = null;
  let shown = 0; // which toast is on screen
  return function toast(text, action, { signal = null } = {}) {
    const mine = ++shown;
    el.replaceChildren(document.createTextNode(text));
    if (action) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = action.label;
      b.addEventListener('click', () => {
        el.hidden = true;
        action.run();
      });
      el.append(' ', b);
    }
    el.hidden = false;
    clearTimeout(timer);
    timer = setTimeout(() => (el.hidden = true), action ? 12000 : 4000);
    signal?.addEventListener('abort', () => mine === shown && (el.hidden = true), { once: true });
  };
}
