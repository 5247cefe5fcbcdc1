// The sign-in page and the access settings, for a server that asks for a
// password. The page covers the editor while the server wants a sign-in
// (first use, a session that ended, after signing out); what the editor
// holds stays as it is beneath it, and the requests that waited go on once
// signed in. The settings (a button in the header, shown only on such a
// server) sign out and make or revoke tokens for scripts.
import {
  createToken,
  listTokens,
  onSignInNeeded,
  onSignInRequired,
  revokeToken,
  signIn,
  signOut,
} from '../server/auth.js';

function el(doc, tag, props = {}, children = []) {
  const e = doc.createElement(tag);
  for (const [k, v] of Object.entries(props)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k in e && typeof v !== 'string') e[k] = v;
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

/**
 * The sign-in page: a form over the whole window. `show()` puts it up and
 * focuses the password; it goes away by itself once signed in.
 */
export function createSignInPage(doc = document) {
  const password = el(doc, 'input', {
    id: 'sign-in-password',
    type: 'password',
    name: 'password',
    autocomplete: 'current-password',
    required: 'required',
  });
  const error = el(doc, 'p', { class: 'error', id: 'sign-in-error', role: 'alert' });
  const button = el(doc, 'button', { type: 'submit', class: 'primary', text: 'Sign in' });
  // There is no user name; a fixed one lets password managers file the
  // password under this server.
  const user = el(doc, 'input', { type: 'text', name: 'username', autocomplete: 'username', value: 'scribbet', hidden: true });
  const form = el(doc, 'form', { class: 'sign-in-form', 'aria-labelledby': 'sign-in-title' }, [
    el(doc, 'h2', { id: 'sign-in-title', text: 'Sign in to scribbet' }),
    user,
    el(doc, 'label', { for: 'sign-in-password', text: 'Password' }),
    password,
    error,
    el(doc, 'p', {
      class: 'hint',
      text: 'Whatever you have not saved yet stays in this window and is saved once you are signed in.',
    }),
    el(doc, 'div', { class: 'buttons' }, [button]),
  ]);
  const page = el(doc, 'section', { class: 'sign-in', id: 'sign-in', hidden: true }, [form]);
  doc.body.append(page);

  let timer = null;
  const hold = (seconds) => {
    button.disabled = true;
    clearTimeout(timer);
    timer = setTimeout(() => (button.disabled = false), seconds * 1000);
  };
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (button.disabled) return;
    button.disabled = true;
    error.textContent = '';
    const result = await signIn(password.value);
    button.disabled = false;
    if (result.ok) {
      password.value = '';
      page.hidden = true;
      doc.body.classList.remove('signing-in');
      return;
    }
    error.textContent = result.message;
    if (result.wait > 1) hold(result.wait);
    password.select();
  });

  return {
    element: page,
    show() {
      if (!page.hidden) return;
      page.hidden = false;
      doc.body.classList.add('signing-in');
      password.focus();
    },
    get shown() {
      return !page.hidden;
    },
  };
}

/** The access settings: sign out, and the tokens for scripts. */
export function createAccessSettings(doc = document, { onSignedOut } = {}) {
  const list = el(doc, 'ul', { class: 'tokens', id: 'token-list' });
  const name = el(doc, 'input', { id: 'token-name', autocomplete: 'off', spellcheck: 'false', placeholder: 'backup script' });
  const made = el(doc, 'input', { id: 'token-made', readonly: 'readonly', class: 'token-made', 'aria-label': 'The new token' });
  const madeBox = el(doc, 'div', { class: 'token-made-box', hidden: true }, [
    el(doc, 'p', { text: 'The new token, shown only now: copy it into your script. It is used as "Authorization: Bearer <token>".' }),
    made,
  ]);
  const error = el(doc, 'p', { class: 'error', role: 'alert' });
  const create = el(doc, 'button', { type: 'submit', text: 'Make a token' });
  const signOutButton = el(doc, 'button', { type: 'button', class: 'danger', id: 'btn-sign-out', text: 'Sign out' });
  const close = el(doc, 'button', { type: 'button', 'data-close': '', text: 'Close' });
  const form = el(doc, 'form', { method: 'dialog' }, [
    el(doc, 'h2', { id: 'dlg-access-title', text: 'Access' }),
    el(doc, 'h3', { text: 'Tokens for scripts' }),
    list,
    el(doc, 'label', { for: 'token-name', text: 'What the new token is for' }),
    name,
    madeBox,
    error,
    el(doc, 'div', { class: 'buttons' }, [create]),
    el(doc, 'h3', { text: 'This browser' }),
    el(doc, 'div', { class: 'buttons' }, [close, signOutButton]),
  ]);
  const dialog = el(doc, 'dialog', { id: 'dlg-access', 'aria-labelledby': 'dlg-access-title' }, [form]);
  doc.body.append(dialog);

  const show = (message) => (error.textContent = message);
  async function refresh() {
    list.replaceChildren();
    try {
      const tokens = await listTokens();
      if (tokens.length === 0) list.append(el(doc, 'li', { class: 'hint', text: 'No tokens yet.' }));
      for (const t of tokens) {
        const revoke = el(doc, 'button', { type: 'button', text: 'Revoke', 'aria-label': `Revoke ${t.name}` });
        revoke.addEventListener('click', async () => {
          try {
            await revokeToken(t.id);
            await refresh();
          } catch (err) {
            show(err.message);
          }
        });
        list.append(el(doc, 'li', {}, [el(doc, 'span', { text: `${t.name} (${String(t.created).slice(0, 10)})` }), revoke]));
      }
    } catch (err) {
      show(err.message);
    }
  }
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    show('');
    if (!name.value.trim()) return show('Say what the token is for, such as "backup script".');
    try {
      const t = await createToken(name.value.trim());
      made.value = t.token;
      madeBox.hidden = false;
      name.value = '';
      made.select();
      await refresh();
    } catch (err) {
      show(err.message);
    }
  });
  close.addEventListener('click', () => dialog.close());
  signOutButton.addEventListener('click', async () => {
    if (!(await signOut())) return show('The server could not be reached: this browser is still signed in.');
    dialog.close();
    onSignedOut?.();
  });
  dialog.addEventListener('close', () => {
    made.value = '';
    madeBox.hidden = true;
  });

  return {
    async open() {
      show('');
      dialog.showModal();
      await refresh();
      name.focus();
    },
  };
}

/**
 * Wires sign-in into the page: requests refused for want of a session put
 * up the sign-in page; on a server that asks for a password (its answers
 * say so) the header gains a button for the access settings. Nothing
 * changes on a server without sign-in, and nothing is asked of it.
 */
export function mountSignIn(doc = document, { actions = doc.querySelector('.actions'), reload = () => location.reload() } = {}) {
  const page = createSignInPage(doc);
  onSignInNeeded(() => page.show());
  // Signed out, the page is loaded afresh: nothing of the notes stays in
  // this window, and the sign-in page comes up with the first request.
  const settings = createAccessSettings(doc, { onSignedOut: reload });
  const button = el(doc, 'button', { type: 'button', id: 'btn-access', title: 'Access: sign out, tokens for scripts', hidden: true, text: 'Access' });
  button.addEventListener('click', () => settings.open());
  actions?.append(button);
  onSignInRequired(() => (button.hidden = false));
  return { page, settings, button };
}
