// Tabs on one document tell each other what they did, over a BroadcastChannel:
//   {type: 'open', name}          this tab opened name (others answer 'here')
//   {type: 'here', name}          this tab has name open too
//   {type: 'saved', name, text, etag}  this tab wrote text (tag etag) to name
//   {type: 'deleted', name}       this tab deleted name
//   {type: 'renamed', name, to}   this tab renamed name to `to`
// Every message carries `tab`, the sender's id, since a tab hears nothing of
// its own. A tab hears them for its open document while it is open (the
// listener hangs off the document's signal). A save elsewhere is taken in where nothing here is unsaved, is
// merged in when it changed other lines than the unsaved changes here, and
// is a conflict otherwise; a deletion elsewhere is always a conflict.

export class TabLink {
  /**
   * @param {object} o
   * @param {{postMessage, addEventListener}|null} o.channel null: no other tabs are told or heard
   * @param {object} [o.on] what to tell the person:
   *   alsoOpen(name)     another tab has the document open
   *   updated(name)      another tab's save was taken into the view
   *   renamed(from, to)  another tab renamed the document
   */
  constructor({ channel, on = {}, tabId = Math.random().toString(36).slice(2) }) {
    this.channel = channel;
    this.on = on;
    this.tabId = tabId;
  }

  /**
   * Hears what the other tabs say of the open document `doc` ({name,
   * session, signal}) until it is closed.
   */
  listen(doc) {
    this.channel?.addEventListener('message', ({ data }) => this.handle(doc, data), { signal: doc.signal });
  }

  opened(name) {
    this.post({ type: 'open', name });
  }

  saved(name, text, etag = null) {
    this.post({ type: 'saved', name, text, etag });
  }

  deleted(name) {
    this.post({ type: 'deleted', name });
  }

  renamed(name, to) {
    this.post({ type: 'renamed', name, to });
  }

  post(msg) {
    this.channel?.postMessage({ ...msg, tab: this.tabId });
  }

  handle(doc, msg) {
    if (!msg || msg.tab === this.tabId || msg.name !== doc.name || !doc.session) return;
    const { name, session } = doc;
    switch (msg.type) {
      case 'open':
        this.post({ type: 'here', name });
      // fall through
      case 'here':
        this.on.alsoOpen?.(name);
        break;
      case 'saved':
        if (session.acceptRemoteSave(msg.text, msg.etag ?? null) === 'taken') this.on.updated?.(name);
        break;
      case 'deleted':
        session.markConflict(null);
        break;
      case 'renamed':
        this.on.renamed?.(name, msg.to);
        break;
    }
  }
}
