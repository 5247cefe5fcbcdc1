import { afterEach, describe, expect, test, vi } from 'vitest';
import { authFetch, needsSignIn, onSignInNeeded, onSignInRequired, signIn } from '../../src/server/auth.js';
import { mountSignIn } from '../../src/ui/sign-in.js';

const refusal = () =>
  new Response('{"error":"sign-in required"}\n', {
    status: 401,
    headers: { 'Content-Type': 'application/json', 'WWW-Authenticate': 'Bearer realm="scribbet"', 'Scribbet-Sign-In': 'on' },
  });

/** A server whose routes are given by `routes` (url -> (init) -> Response); it records each request. */
function server(routes) {
  const asked = [];
  vi.stubGlobal('fetch', async (url, init = {}) => {
    asked.push({ url, method: init.method ?? 'GET', body: init.body, headers: init.headers });
    const route = routes[url];
    if (!route) return new Response('404 page not found\n', { status: 404 });
    return route(init);
  });
  return asked;
}

afterEach(() => {
  vi.unstubAllGlobals();
  onSignInNeeded(null);
  onSignInRequired(null);
  document.body.replaceChildren();
});

describe('requests refused for want of a sign-in', () => {
  test('wait for the sign-in, then go again as they were, headers and body', async () => {
    let signedIn = false;
    const asked = server({
      'api/a.md': () => (signedIn ? new Response(null, { status: 200 }) : refusal()),
      'auth/sign-in': (init) => {
        signedIn = new URLSearchParams(init.body).get('password') === 'right one';
        return new Response(null, { status: signedIn ? 204 : 401, headers: { 'Retry-After': '1' } });
      },
    });
    const asks = vi.fn();
    onSignInNeeded(asks);
    const init = { method: 'PUT', body: 'my text', headers: { 'If-Match': '"abc"' } };
    const save = authFetch('api/a.md', init);
    const other = authFetch('api/a.md', { method: 'GET' });
    await vi.waitFor(() => expect(asks).toHaveBeenCalledTimes(2));
    expect((await signIn('wrong')).ok).toBe(false);
    expect((await signIn('right one')).ok).toBe(true);
    expect((await save).status).toBe(200);
    expect((await other).status).toBe(200);
    const saves = asked.filter((a) => a.method === 'PUT');
    expect(saves).toHaveLength(2);
    expect(saves[1]).toEqual(saves[0]);
    expect(saves[1].headers['If-Match']).toBe('"abc"');
  });

  test('any other 401 (a proxy of its own) is the caller’s to judge', async () => {
    server({ 'api/a.md': () => new Response('no', { status: 401, headers: { 'WWW-Authenticate': 'Basic realm="proxy"' } }) });
    onSignInNeeded(vi.fn());
    expect((await authFetch('api/a.md')).status).toBe(401);
    expect(needsSignIn(refusal())).toBe(true);
  });

  test('a wait ends when its signal does', async () => {
    server({ 'files/': refusal });
    onSignInNeeded(vi.fn());
    const stop = new AbortController();
    const listing = authFetch('files/', { signal: stop.signal });
    stop.abort();
    await expect(listing).rejects.toThrow();
  });
});

describe('the sign-in page', () => {
  test('comes up when a request is refused, tells a wrong password, and goes once signed in', async () => {
    document.body.innerHTML = '<nav class="actions"></nav>';
    let signedIn = false;
    let wrong = 0;
    server({
      'files/': () => (signedIn ? new Response('{"files":[]}', { status: 200, headers: { 'Scribbet-Sign-In': 'on' } }) : refusal()),
      'auth/sign-in': (init) => {
        if (new URLSearchParams(init.body).get('password') === 'right one') {
          signedIn = true;
          return new Response(null, { status: 204 });
        }
        wrong++;
        return new Response('{"error":"wrong password"}', { status: 401, headers: { 'Retry-After': '1' } });
      },
    });
    const { page, button } = mountSignIn(document, { reload: vi.fn() });
    expect(page.shown).toBe(false);
    const listing = authFetch('files/');
    await vi.waitFor(() => expect(page.shown).toBe(true));
    expect(button.hidden).toBe(false);
    const input = document.getElementById('sign-in-password');
    const form = input.form;
    input.value = 'wrong';
    form.dispatchEvent(new Event('submit', { cancelable: true }));
    await vi.waitFor(() => expect(document.getElementById('sign-in-error').textContent).toBe('That is not the password.'));
    expect(wrong).toBe(1);
    input.value = 'right one';
    form.dispatchEvent(new Event('submit', { cancelable: true }));
    await vi.waitFor(() => expect(page.shown).toBe(false));
    expect(input.value).toBe('');
    expect((await listing).status).toBe(200);
  });

  test('a server without sign-in shows nothing of it, and is asked nothing', async () => {
    document.body.innerHTML = '<nav class="actions"></nav>';
    const asked = server({ 'files/': () => new Response('{"files":[]}', { status: 200 }) });
    const { page, button } = mountSignIn(document);
    expect((await authFetch('files/')).status).toBe(200);
    expect(page.shown).toBe(false);
    expect(button.hidden).toBe(true);
    expect(asked.map((a) => a.url)).toEqual(['files/']);
  });

  test.each([
    [429, '16', /wait 16 seconds, then/],
    [429, '1', /wait 1 second, then/],
    [429, null, /wait a few seconds, then/],
    [401, '2', /Wait 2 seconds before/],
    [401, '1', /^That is not the password\.$/],
  ])('a wrong password (%i, Retry-After %s): the wait is told in words', async (status, after, told) => {
    const headers = after ? { 'Retry-After': after } : {};
    server({ 'auth/sign-in': () => new Response('{}', { status, headers }) });
    const r = await signIn('x');
    expect(r).toMatchObject({ ok: false, wait: Number(after) || 0 });
    expect(r.message).toMatch(told);
  });
});
