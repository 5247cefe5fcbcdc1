// One open document, from the moment it is asked for until it is closed or
// another one is opened instead: its name, session and editor, and the
// AbortSignal that closing fires. Whatever works for the document hangs off
// that signal (the session's timers and requests, the watch on its file,
// what other tabs tell it, the keys typed for it, the listeners on its
// session), so closing ends all of it at once, and an answer that comes
// after the closing finds nothing left to act on.

/** Whether `err` is the end of a task whose document was closed. */
export const isAbort = (err) => err?.name === 'AbortError';

/**
 * `promise`'s outcome while `signal` has not fired; once it fires, a
 * rejection with the signal's reason (an AbortError) instead, whatever the
 * promise gives later.
 */
export function untilAborted(signal, promise) {
  if (!signal) return Promise.resolve(promise);
  if (signal.aborted) return Promise.reject(signal.reason);
  return new Promise((resolve, reject) => {
    const stop = () => reject(signal.reason);
    signal.addEventListener('abort', stop, { once: true });
    Promise.resolve(promise).then(
      (value) => {
        signal.removeEventListener('abort', stop);
        resolve(value);
      },
      (err) => {
        signal.removeEventListener('abort', stop);
        reject(err);
      },
    );
  });
}

export class OpenDocument {
  /** @param {string} name */
  constructor(name) {
    this.name = name;
    this.controller = new AbortController();
    /** Fires when the document is closed (or its opening given up). */
    this.signal = this.controller.signal;
    /** @type {import('./session.js').DocumentSession | null} */
    this.session = null;
    /** The Markdown editor; null while opening, or when the document is open as text. */
    this.editor = null;
  }

  get closed() {
    return this.signal.aborted;
  }

  /** Ends everything that hangs off the signal. Closing twice does nothing more. */
  close() {
    this.controller.abort();
  }

  /** See untilAborted: `promise`'s value, unless the document is closed first. */
  until(promise) {
    return untilAborted(this.signal, promise);
  }

  /**
   * Runs `task()` for this document: not at all once it is closed, and a
   * task ended by the closing (see until) ends quietly. Gives its value, or
   * undefined when it did not run to its end.
   */
  async run(task) {
    if (this.closed) return undefined;
    try {
      return await task();
    } catch (err) {
      if (this.closed && isAbort(err)) return undefined;
      throw err;
    }
  }

  /** Calls `release()` when the document closes (at once when it is closed already). */
  onClose(release) {
    if (this.closed) release();
    else this.signal.addEventListener('abort', release, { once: true });
  }
}
