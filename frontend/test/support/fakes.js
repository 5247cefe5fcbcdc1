// Stand-ins for the server's document operations, the crash journal and the
// recent-names list, recording what they are asked.

/**
 * A server holding documents by name (`docs`, a Map; a string for one
 * document, which every name then reads). `failWith` makes every call
 * throw; `failOn[method]` makes that one throw.
 */
export function fakeServer(text) {
  const docs = typeof text === 'string' || text === null ? null : new Map(Object.entries(text ?? {}));
  const server = {
    text,
    docs,
    calls: [],
    failWith: null,
    failOn: {},
    check(method, name) {
      server.calls.push(method === 'PUT' || method === 'POST' ? [method, name, server.lastBody] : [method, name]);
      if (server.failWith) throw server.failWith;
      if (server.failOn[method]) throw server.failOn[method];
    },
    get(name) {
      return docs ? (docs.get(name) ?? null) : server.text;
    },
    set(name, body) {
      if (docs) {
        if (body === null) docs.delete(name);
        else docs.set(name, body);
      } else server.text = body;
    },
    async readDocument(name) {
      server.check('GET', name);
      return server.get(name);
    },
    async writeDocument(name, body) {
      server.lastBody = body;
      server.check('PUT', name);
      server.set(name, body);
    },
    async createDocument(name, body) {
      server.lastBody = body;
      server.check('POST', name);
      server.set(name, body);
    },
    async deleteDocument(name) {
      server.check('DELETE', name);
      const had = server.get(name) !== null;
      server.set(name, null);
      return had;
    },
  };
  return server;
}

export function fakeJournal() {
  const entries = new Map();
  return {
    entries,
    async journalPut(name, text, base) {
      entries.set(name, { text, base });
    },
    async journalGet(name) {
      return entries.get(name);
    },
    async journalDelete(name) {
      entries.delete(name);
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
