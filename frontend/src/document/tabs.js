// Tabs on one document tell each other what they did, over a BroadcastChannel:
//   {type: 'open', name}          this tab opened name (others answer 'here')
//   {type: 'here', name}          this tab has name open too
//   {type: 'saved', name, text}   this tab wrote text to name
//   {type: 'deleted', name}       this tab deleted name
//   {type: 'renamed', name, to}   this tab renamed name to `to`
// Every message carries `tab`, the sender's id, since a tab hears nothing of
// its own. A save elsewhere is taken in where nothing here is unsaved, is
// merged in when it changed other lines than the unsaved changes here, and
// is a conflict otherwise; a deletion elsewhere is always a conflict.

export class TabLink {
  /**
   * @param {object} o
   * @param {{postMessage, addEventListener, close}|null} o.channel null: no other tabs are told or heard
   * @param {() => ({name: string, session: import('./session.js').DocumentSession} | null)} o.current the open document
   * @param {object} [o.on] what to tell the person:
   *   alsoOpen(name)     another tab has the document open
   *   updated(name)      another tab's save was taken into the view
   *   renamed(from, to)  another tab renamed the document
   */
  constructor({ channel, current, on = {}, tabId = Math.random().toString(36).slice(2) }) {
    this.channel = channel;
    this.current = current;
    this.on = on;
    this.tabId = tabId;
    this.receive = ({ data }) => this.handle(data);
    channel?.addEventListener('message', this.receive);
  }

  opened(name) {
    this.post({ type: 'open', name });
  }

  saved(name, text) {
    this.post({ type: 'saved', name, text });
  }

  deleted(name) {
    this.post({ type: 'deleted', name });
  }

  renamed(name, to) {
    this.post({ type: 'renamed', name, to });
  }

  close() {
    this.channel?.removeEventListener('message', this.receive);
  }

  post(msg) {
    this.channel?.postMessage({ ...msg, tab: this.tabId });
  }

  handle(msg) {
    const current = this.current();
    if (!msg || msg.tab === this.tabId || !current || msg.name !== current.name) return;
    const { name, session } = current;
    switch (msg.type) {
      case 'open':
        this.post({ type: 'here', name });
      // fall through
      case 'here':
        this.on.alsoOpen?.(name);
        break;
      case 'saved':
        if (session.acceptRemoteSave(msg.text) === 'taken') this.on.updated?.(name);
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
