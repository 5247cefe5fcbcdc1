// Noticing changes on disk to the open document. While the page is visible
// the document's validator is asked for every `interval` (a HEAD request,
// no content); only when it differs from the last one seen, or the server
// has none yet because the file changed moments ago, is the document read
// and given to the session, which takes it in where nothing is unsaved and
// goes into conflict otherwise. Nothing is asked while the page is hidden;
// coming back checks at once. The watch ends with the document: closing it
// fires `signal`, which stops the checks and cancels a request under way.

export class DocumentWatcher {
  /**
   * @param {object} o
   * @param {string} o.name the document
   * @param {{synced: string|null, state: string, inFlight: Promise|null,
   *          acceptRemoteSave(text: string|null, etag: string|null): string}} o.session its session
   * @param {(name: string, o: {signal}) => Promise<{status: number, etag: string|null}>} o.probe the file's validator
   * @param {(name: string, o: {signal}) => Promise<{text: string, etag: string|null}|null>} o.read
   *   the document as the server holds it, null when there is none
   * @param {() => boolean} o.visible whether the page is seen now
   * @param {(result: string, text: string|null) => void} [o.onResult] what a check found when it
   *   read the document (`text`, null: deleted): "same", "taken" (the view shows the text on
   *   disk now), "merged" or "conflict"
   * @param {AbortSignal} [o.signal] the document's: the watch ends when it fires
   * @param {{setTimeout: Function, clearTimeout: Function}} [o.clock]
   */
  constructor({ name, session, probe, read, visible, onResult = () => {}, signal = null, clock = globalThis, interval = 2000 }) {
    this.name = name;
    this.signal = signal;
    this.session = session;
    this.probe = probe;
    this.read = read;
    this.visible = visible;
    this.onResult = onResult;
    this.clock = clock;
    this.interval = interval;
    this.etag = null; // the validator of the text the session was last compared with
    this.direct = false; // no validator for this document: read it each time
    this.timer = null;
    this.running = false;
    this.paused = false;
    this.checking = null;
    signal?.addEventListener('abort', () => this.stop(), { once: true });
  }

  start() {
    if (this.signal?.aborted) return;
    this.running = true;
    this.schedule();
  }

  stop() {
    this.running = false;
    this.clock.clearTimeout(this.timer);
    this.timer = null;
  }

  /**
   * Asks nothing until resume(), while this editor renames or deletes the
   * document itself; resolves once a check under way is done, so that no
   * request of the watch meets the document half moved.
   */
  pause() {
    this.paused = true;
    this.clock.clearTimeout(this.timer);
    this.timer = null;
    return this.checking ?? Promise.resolve();
  }

  resume() {
    this.paused = false;
    this.schedule();
  }

  /** The page was shown or hidden. */
  visibilityChanged() {
    if (!this.running || this.paused) return;
    this.clock.clearTimeout(this.timer);
    this.timer = null;
    if (this.visible()) this.tick();
  }

  schedule() {
    this.clock.clearTimeout(this.timer);
    this.timer = null;
    if (this.running && !this.paused && this.visible()) this.timer = this.clock.setTimeout(() => this.tick(), this.interval);
  }

  /** Checks now, then again after the interval. Resolves when this check is done. */
  tick() {
    this.timer = null;
    if (!this.checking) {
      this.checking = this.check()
        .catch(() => 'failed') // the next check asks again
        .finally(() => {
          this.checking = null;
          this.schedule();
        });
    }
    return this.checking;
  }

  /**
   * One check: "busy" (a save is under way or the person is deciding a
   * conflict), "unchanged", "unknown" (the server gave no usable answer),
   * or what the session made of the text read.
   */
  async check() {
    if (this.signal?.aborted) return 'busy';
    if (this.busy()) return 'busy';
    if (this.direct) return this.compare(null);
    const { status, etag } = await this.probe(this.name, { signal: this.signal });
    if (status === 200) {
      if (etag !== null && etag === this.etag) return 'unchanged';
      return this.compare(etag);
    }
    if (status === 404) {
      const result = await this.compare(null);
      // Found through the document API all the same: a name the folder's
      // routes do not serve (a hidden one); it is read each time.
      if (result === 'same' || result === 'taken') this.direct = true;
      return result;
    }
    return 'unknown';
  }

  busy() {
    const s = this.session;
    return s.inFlight !== null || s.state === 'saving' || s.state === 'conflict';
  }

  /** Reads the document and gives it to the session; `etag` was seen before the read. */
  async compare(etag) {
    const s = this.session;
    const before = s.synced;
    const version = await this.read(this.name, { signal: this.signal });
    // A save that ran meanwhile makes the text read out of date.
    if (this.signal?.aborted || this.busy() || s.synced !== before) return 'busy';
    const text = version?.text ?? null;
    const result = s.acceptRemoteSave(text, version?.etag ?? null);
    this.etag = result === 'conflict' ? null : etag;
    this.onResult(result, text);
    return result;
  }
}
