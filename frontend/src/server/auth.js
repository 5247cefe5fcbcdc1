// Signing in to a server that asks for a password: its routes under auth/,
// and the wait of every request it refused for want of a session. A refused
// request waits, with everything the editor holds (unsaved text included),
// until the person has signed in on the sign-in page, and is then sent
// again as it was: no page is reloaded, nothing is lost.
//
// Every URL is relative to the page, so that the editor works wherever a
// proxy puts it (https://example.org/notes/ as well as http://127.0.0.1:8080/).

/** The route of a sign-in URL: "auth/" and the rest. */
export const authUrl = (rest) => 'auth/' + rest;

/** Whether an answer is the sign-in layer's 401 (not another route's, nor a proxy's). */
export function needsSignIn(res) {
  return res.status === 401 && (res.headers.get('WWW-Authenticate') ?? '').startsWith('Bearer realm="scribbet"');
}

// The sign-in page, when one is wired in: ask() shows it (again) while a
// request waits. Without one a refused request gets its 401 back.
let page = null;
// While someone is asked to sign in: {promise, resolve}.
let waiting = null;

/** Wires in the sign-in page: `ask()` shows it; it calls signedIn() when done. */
export function onSignInNeeded(ask) {
  page = ask;
}

/** A promise that resolves once the person has signed in; `signal` ends the wait. */
export function whenSignedIn(signal) {
  if (!waiting) {
    let resolve;
    const promise = new Promise((r) => (resolve = r));
    waiting = { promise, resolve };
    page?.();
  }
  const { promise } = waiting;
  if (!signal) return promise;
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(signal.reason ?? new DOMException('Aborted', 'AbortError'));
    const abort = () => reject(signal.reason ?? new DOMException('Aborted', 'AbortError'));
    signal.addEventListener('abort', abort, { once: true });
    promise.then(() => {
      signal.removeEventListener('abort', abort);
      resolve();
    });
  });
}

/** Lets every request waiting for sign-in go again. */
export function signedIn() {
  const w = waiting;
  waiting = null;
  w?.resolve();
}

/**
 * fetch(url, init), except that an answer saying that sign-in is needed
 * waits for sign-in and sends the request again. The body of `init` must be
 * one that can be sent twice (text, a Blob, FormData), as the editor's are.
 */
export async function authFetch(url, init = {}) {
  for (;;) {
    const res = await fetch(url, init);
    if (!page || !needsSignIn(res)) return res;
    res.body?.cancel().catch(() => {});
    await whenSignedIn(init.signal);
  }
}

const form = (fields) => new URLSearchParams(fields);

async function post(rest, fields) {
  return fetch(authUrl(rest), { method: 'POST', body: form(fields ?? {}), cache: 'no-store', credentials: 'same-origin' });
}

/**
 * What the server says of sign-in: {required, signedIn}, required false for
 * a server without sign-in (which has no such route); null when it cannot
 * be reached or answers something else.
 */
export async function signInState() {
  let res;
  try {
    res = await fetch(authUrl('session'), { cache: 'no-store' });
  } catch {
    return null;
  }
  if (res.status === 404) return { required: false, signedIn: false };
  if (res.status !== 200) return null;
  try {
    const body = await res.json();
    return { required: true, signedIn: body.signedIn === true };
  } catch {
    return null;
  }
}

async function errorOf(res) {
  try {
    return (await res.json()).error ?? '';
  } catch {
    return '';
  }
}

/**
 * Signs in: {ok: true}, or {ok: false, message} in words for the person,
 * with `wait` (seconds) when the server asks to wait before the next try.
 */
export async function signIn(password) {
  let res;
  try {
    res = await post('sign-in', { password });
  } catch {
    return { ok: false, message: 'The scribbet server cannot be reached. Is it still running?' };
  }
  if (res.status === 204) {
    signedIn();
    return { ok: true };
  }
  const wait = Number(res.headers.get('Retry-After')) || 0;
  switch (res.status) {
    case 401:
      return { ok: false, wait, message: 'That is not the password.' + (wait > 1 ? ` Wait ${wait} seconds before the next try.` : '') };
    case 429:
      return { ok: false, wait, message: `Too many wrong passwords from here: wait ${wait || 'a few'} seconds, then try again.` };
    case 403:
      return {
        ok: false,
        message:
          'The server refused the sign-in as coming from another site. Behind a proxy, check that the proxy passes the Host the browser asked for (nginx: proxy_set_header Host $host), or set SCRIBBET_TRUST_PROXY.',
      };
    default: {
      const error = await errorOf(res);
      return { ok: false, wait, message: `Could not sign in: the server answered ${res.status}${error ? `: ${error}` : ''}.` };
    }
  }
}

/** Signs out (ends this browser's session); false when the server could not be told. */
export async function signOut() {
  try {
    const res = await post('sign-out');
    return res.status === 204;
  } catch {
    return false;
  }
}

async function tokenRequest(rest, init, what) {
  let res;
  try {
    res = await authFetch(authUrl(rest), { cache: 'no-store', ...init });
  } catch {
    throw new Error('The scribbet server cannot be reached. Is it still running?');
  }
  if (res.status >= 200 && res.status < 300) return res;
  const error = await errorOf(res);
  throw new Error(`Could not ${what}: the server answered ${res.status}${error ? `: ${error}` : ''}.`);
}

/** The tokens for scripts: [{id, name, created}]. */
export async function listTokens() {
  const res = await tokenRequest('tokens', {}, 'list the tokens');
  const body = await res.json();
  return Array.isArray(body.tokens) ? body.tokens : [];
}

/** Makes a token named `name`: {id, name, created, token}; the token is shown only now. */
export async function createToken(name) {
  const res = await tokenRequest('tokens', { method: 'POST', body: form({ name }) }, 'make the token');
  return res.json();
}

/** Revokes the token of that id. */
export async function revokeToken(id) {
  const res = await tokenRequest('tokens/' + encodeURIComponent(id), { method: 'DELETE' }, 'revoke the token');
  await res.arrayBuffer().catch(() => {});
}
