// Stand-ins for the server's document operations, the crash journal and the
// recent-names list, recording what they are asked.

/**
 * A server holding documents: `fakeServer({name: text, ...})`, or
 * `fakeServer(text)` for one document that every name reads (`server.text`).
 * `docs` maps names to texts. `failWith` makes every call throw;
 * `failOn[method]` ("GET", "PUT", "POST", "DELETE") makes that one throw.
 */
export function fakeServer(initial) {
  const one = typeof initial === 'string' || initial === null;
  const docs = new Map(one ? [] : Object.entries(initial ?? {}));
  const key = (name) => (one ? '' : name);
  const server = {
    docs,
    calls: [],
    failWith: null,
    failOn: {},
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
    async readDocument(name) {
      server.call('GET', name);
      return server.get(name);
    },
    async writeDocument(name, body) {
      server.call('PUT', name, body);
      server.set(name, body);
    },
    async createDocument(name, body) {
      server.call('POST', name, body);
      server.set(name, body);
    },
    async deleteDocument(name) {
      server.call('DELETE', name);
      const had = server.get(name) !== null;
      server.set(name, null);
      return had;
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
        addEventListener: (type, fn) => target.addEventListener(type, fn),
        removeEventListener: (type, fn) => target.removeEventListener(type, fn),
        close: () => channels.delete(channel),
        target,
      };
      channels.add(channel);
      return channel;
    },
  };
}
