// Stand-ins for the server's document operations, the crash journal and the
// recent-names list, recording what they are asked.
import { createHash } from 'node:crypto';
import { ApiError } from '../../src/server/api.js';

/** The server's tag of a document's text: the SHA-256 of its bytes, quoted. */
export const tagOf = (text) => `"${createHash('sha256').update(text, 'utf8').digest('hex')}"`;

/**
 * A server holding documents: `fakeServer({name: text, ...})`, or
 * `fakeServer(text)` for one document that every name reads (`server.text`).
 * `docs` maps names to texts. `failWith` makes every call throw;
 * `failOn[method]` ("GET", "PUT", "POST", "DELETE") makes that one throw.
 * With `tags` (the default) it tags each text and honours the conditions
 * of writes as the scribbet server does (If-Match, If-None-Match: *: a 412
 * with nothing written); without, it sends no tag and ignores them.
 * `calls` records [method, name, body?] and `conditions` the condition of
 * each write ({ifMatch} or {create}, {} for none), in order.
 */
export function fakeServer(initial, { tags = true } = {}) {
  const one = typeof initial === 'string' || initial === null;
  const docs = new Map(one ? [] : Object.entries(initial ?? {}));
  const key = (name) => (one ? '' : name);
  const tag = (text) => (tags && text !== null ? tagOf(text) : null);
  const refuse = (name, what) => {
    throw new ApiError(`"${name}" ${what}`, { status: 412, fromApi: true });
  };
  // The condition of a write, judged against what the server holds now.
  const check = (name, { ifMatch = null, create = false } = {}) => {
    server.conditions.push(create ? { create } : ifMatch ? { ifMatch } : {});
    if (!tags) return;
    const current = server.get(name);
    if (create && current !== null) refuse(name, 'already exists');
    if (ifMatch && tag(current) !== ifMatch) refuse(name, 'precondition failed');
  };
  const server = {
    docs,
    calls: [],
    conditions: [],
    failWith: null,
    failOn: {},
    get tags() {
      return tags;
    },
    get text() {
      return server.get('');
    },
    set text(value) {
      server.set('', value);
    },
    get(name) {
      return docs.get(key(name)) ?? null;
    },
    set(name, text) {
      if (text === null) docs.delete(key(name));
      else docs.set(key(name), text);
    },
    call(method, name, body) {
      server.calls.push(body === undefined ? [method, name] : [method, name, body]);
      if (server.failWith) throw server.failWith;
      if (server.failOn[method]) throw server.failOn[method];
    },
    async readVersion(name) {
      server.call('GET', name);
      const text = server.get(name);
      return text === null ? null : { text, etag: tag(text) };
    },
    async readDocument(name) {
      return (await server.readVersion(name))?.text ?? null;
    },
    async writeDocument(name, body, condition) {
      server.call('PUT', name, body);
      check(name, condition);
      server.set(name, body);
      return { etag: tag(body) };
    },
    async createDocument(name, body, condition) {
      server.call('POST', name, body);
      check(name, condition);
      server.set(name, body);
      return { etag: tag(body) };
    },
    async deleteDocument(name, condition) {
      server.call('DELETE', name);
      check(name, condition);
      const had = server.get(name) !== null;
      server.set(name, null);
      return had;
    },
    /**
     * Holds the calls of operation `method` ("readVersion", "writeDocument",
     * "createDocument") on `name` (on any name when null) until release():
     * gives {release(), signals}, the signal of each call held, in order.
     */
    hold(method, name = null) {
      const real = server[method];
      let release;
      const gate = new Promise((r) => (release = r));
      const signals = [];
      server[method] = async (n, ...rest) => {
        if (name === null || n === name) {
          signals.push(rest.at(-1)?.signal);
          await gate;
        }
        return real(n, ...rest);
      };
      return { release: () => release(), signals };
    },
  };
  if (one) server.text = initial;
  return server;
}

/** The crash journal: `entries` by name, and `offers` (entries moved aside), oldest first. */
export function fakeJournal() {
  const entries = new Map();
  const offers = [];
  return {
    entries,
    offers,
    async journalPut(name, text, base) {
      entries.set(name, { text, base });
    },
    async journalGet(name) {
      return entries.get(name);
    },
    async journalDelete(name) {
      entries.delete(name);
    },
    async offerPut(entry) {
      const i = offers.findIndex((o) => o.name === entry.name && o.time === entry.time);
      if (i >= 0) offers[i] = { ...entry };
      else offers.push({ ...entry });
      offers.sort((a, b) => a.time - b.time);
    },
    async offersOf(name) {
      return offers.filter((o) => o.name === name).map((o) => ({ ...o }));
    },
    async offerDelete(name, time) {
      const i = offers.findIndex((o) => o.name === name && o.time === time);
      if (i >= 0) offers.splice(i, 1);
    },
  };
}

export function fakeRecent(names = []) {
  const recent = {
    names: [...names],
    recentNames: () => [...recent.names],
    rememberName(name) {
      recent.names = [name, ...recent.names.filter((n) => n !== name)];
    },
    forgetName(name) {
      recent.names = recent.names.filter((n) => n !== name);
    },
  };
  return recent;
}

/**
 * BroadcastChannels between tabs of one page: `hub.channel()` makes one. As
 * with the real ones, a message goes to every other channel of the hub (not
 * its sender) as a copy; here it arrives at once, so a test needs no waiting.
 */
export function fakeBroadcast() {
  const channels = new Set();
  return {
    channel() {
      const target = new EventTarget();
      const channel = {
        postMessage(data) {
          for (const other of channels) {
            if (other !== channel) other.target.dispatchEvent(new MessageEvent('message', { data: structuredClone(data) }));
          }
        },
        addEventListener: (type, fn, options) => target.addEventListener(type, fn, options),
        removeEventListener: (type, fn) => target.removeEventListener(type, fn),
        close: () => channels.delete(channel),
        target,
      };
      channels.add(channel);
      return channel;
    },
  };
}
