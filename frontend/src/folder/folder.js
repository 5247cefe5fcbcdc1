// The notes folder as the editor last heard of it: the server's listing,
// read again on request (several requests while one read runs share one
// more read), and kept up to date by the editor's own saves in between.
// Event: `change` (the listing or its error changed).

export class Folder extends EventTarget {
  /** @param {{listFolder: () => Promise<{files: object[], truncated: boolean}>}} api */
  constructor(api) {
    super();
    this.api = api;
    /** The listing's entries, sorted by name: {name, size, modified, document}. */
    this.files = [];
    this.byName = new Map();
    this.names = null;
    this.truncated = false;
    this.loaded = false;
    /** Why the last read failed, or "". */
    this.error = '';
    /** The server's account of a folder it cannot read (what is wrong, what to do), or "". */
    this.problem = '';
    this.reading = null;
    this.again = false;
  }

  /**
   * Reads the listing again; resolves once the listing holds a read started
   * after this call. With `joining`, a read already under way will do (the
   * window came back into view: the moment matters little).
   */
  refresh({ joining = false } = {}) {
    if (this.reading) {
      if (!joining) this.again = true;
      return this.reading;
    }
    this.reading = (async () => {
      do {
        this.again = false;
        try {
          const listing = await this.api.listFolder();
          this.set(listing.files, listing.truncated);
          this.error = '';
          this.problem = '';
        } catch (err) {
          this.error = err.message;
          this.problem = err.detail ?? '';
        }
      } while (this.again);
      this.reading = null;
      this.emit();
    })();
    return this.reading;
  }

  set(files, truncated) {
    this.files = files;
    this.byName = new Map(files.map((f) => [f.name, f]));
    this.names = null;
    this.truncated = truncated;
    this.loaded = true;
  }

  emit() {
    this.dispatchEvent(new Event('change'));
  }

  /** The entry of `name`, or undefined. */
  get(name) {
    return this.byName.get(name);
  }

  /** The names of the listing's documents: the same array until the listing changes. */
  documentNames() {
    if (!this.names) this.names = this.files.filter((f) => f.document).map((f) => f.name);
    return this.names;
  }

  /**
   * The editor wrote `text` to document `name`: its entry is brought up to
   * date here; a name the listing does not hold yet is read with the rest.
   */
  saved(name, text, now = new Date()) {
    const entry = this.byName.get(name);
    if (!entry) return this.refresh();
    entry.size = new TextEncoder().encode(text).length;
    entry.modified = now.toISOString();
    this.emit();
    return Promise.resolve();
  }
}
