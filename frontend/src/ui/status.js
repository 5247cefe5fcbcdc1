// The save state beside the document's name, and the Retry button that goes
// with a failed or offline save.
import { STATE_TEXT } from '../document/session.js';

export function createStatus({ status, retry }) {
  return {
    /** Shows the state of `session` (nothing without one). */
    show(session) {
      status.dataset.state = session ? session.state : '';
      status.textContent = session
        ? STATE_TEXT[session.state] + (session.state === 'failed' ? `: ${session.error}` : '')
        : '';
      status.title = session?.error || '';
      retry.hidden = !session || (session.state !== 'failed' && session.state !== 'offline');
    },
    /** While a large document is still coming in. */
    loading() {
      status.dataset.state = '';
      status.textContent = 'Loading…';
    },
    /** A short flash: a save the person asked for found everything saved. */
    flash() {
      status.classList.remove('flash');
      void status.offsetWidth; // restart the animation
      status.classList.add('flash');
    },
  };
}
