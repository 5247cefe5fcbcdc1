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

/** The header every answer of a server with a password carries. */
export const SIGN_IN_HEADER = 'Scribbet-Sign-In';

/** Whether an answer is the sign-in layer's 401 (not another route's, nor a proxy's). */
export function needsSignIn(res) {
  return res.status === 401 && (res.headers.get('WWW-Authenticate') ?? '').startsWith('Bearer realm="scribbet"');
}

// The sign-in page, when one is wired in: ask() shows it (again) while a
// request waits. Without one a refused request gets its 401 back.
let page = null;
// Told once that the server asks for sign-in.
let onRequired = null;
let required = false;

/** From now on, `fn()` is called once an answer shows that the server asks for sign-in. */
export function onSignInRequired(fn) {
  onRequired = fn;
  required = false;
}

function sawAnswer(res) {
  if (required || !res.headers.get(SIGN_IN_HEADER)) return;
  required = true;
  onRequired?.();
}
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
  }
  // Shown again if it was put away meanwhile; showing it twice is once.
  page?.();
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
    sawAnswer(res);
    if (!page || !needsSignIn(res)) return res;
    res.body?.cancel().catch(() => {});
    await whenSignedIn(init.signal);
  }
}

const form = (fields) => new URLSearchParams(fields);

async function post(rest, fields) {
  return fetch(authUrl(rest), { method: 'POST', body: form(fields ?? {}), cache: 'no-store', credentials: 'same-origin' });
}

async function errorOf(res) {
  try {
    return (await res.json()).error ?? '';
  } catch {
    return '';
  }
}

/** "1 second", "5 seconds". */
function seconds(n) {
  return n === 1 ? '1 second' : `${n} seconds`;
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
      return { ok: false, wait, message: 'That is not the password.' + (wait > 1 ? ` Wait ${seconds(wait)} before the next try.` : '') };
    case 429:
      return { ok: false, wait, message: `Too many wrong passwords from here: wait ${wait ? seconds(wait) : 'a few seconds'}, then try again.` };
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
