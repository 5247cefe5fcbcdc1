import { describe, expect, test } from 'vitest';
import { DocumentWatcher } from '../../src/document/watch.js';

/** Timers that run only when told to. */
function fakeClock() {
  let next = 1;
  const timers = new Map();
  return {
    timers,
    setTimeout(fn, ms) {
      timers.set(next, { fn, ms });
      return next++;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    /** Runs the one pending timer and waits for the check it starts. */
    async fire() {
      expect(timers.size).toBe(1);
      const [[id, { fn }]] = timers;
      timers.delete(id);
      await fn();
    },
  };
}

/** A session that records what it is given and takes it in like the real one. */
function fakeSession(text) {
  const s = {
    synced: text,
    state: 'saved',
    inFlight: null,
    unsaved: false,
    given: [],
    acceptRemoteSave(theirs) {
      s.given.push(theirs);
      if (theirs === s.synced) return 'same';
      if (theirs !== null && !s.unsaved) {
        s.synced = theirs;
        return 'taken';
      }
      s.state = 'conflict';
      return 'conflict';
    },
  };
  return s;
}

/** The disk as the watcher's requests see it. */
function fakeDisk(text) {
  const disk = { text, etag: '"1"', requests: [] };
  disk.probe = async (name) => {
    disk.requests.push(['HEAD', name]);
    return disk.text === null ? { status: 404, etag: null } : { status: 200, etag: disk.etag };
  };
  disk.read = async (name) => {
    disk.requests.push(['GET', name]);
    return disk.text === null ? null : { text: disk.text, etag: null };
  };
  disk.change = (t, etag) => {
    disk.text = t;
    disk.etag = etag;
  };
  return disk;
}

function setup(text = 'one\n') {
  const clock = fakeClock();
  const session = fakeSession(text);
  const disk = fakeDisk(text);
  const page = { visible: true };
  const results = [];
  const open = new AbortController();
  const w = new DocumentWatcher({
    name: 'n.md',
    session,
    signal: open.signal,
    probe: disk.probe,
    read: disk.read,
    visible: () => page.visible,
    onResult: (r) => results.push(r),
    clock,
  });
  return { clock, session, disk, page, results, w, open };
}

describe('watching the open document', () => {
  test('every two seconds one HEAD; the document is read only when its validator changes', async () => {
    const { clock, session, disk, w } = setup();
    w.start();
    expect([...clock.timers.values()].map((t) => t.ms)).toEqual([2000]);
    await clock.fire(); // first sight of the validator: read once to compare
    await clock.fire();
    await clock.fire();
    expect(disk.requests).toEqual([['HEAD', 'n.md'], ['GET', 'n.md'], ['HEAD', 'n.md'], ['HEAD', 'n.md']]);
    disk.requests.length = 0;
    disk.change('two\n', '"2"');
    await clock.fire();
    expect(disk.requests).toEqual([['HEAD', 'n.md'], ['GET', 'n.md']]);
    expect(session.synced).toBe('two\n');
  });

  test.each([
    // unsaved edits, what the disk does, what the session ends with
    [false, 'changed', 'taken'],
    [true, 'changed', 'conflict'],
    [false, 'deleted', 'conflict'],
    [true, 'deleted', 'conflict'],
    [false, 'touched', 'same'],
  ])('unsaved %s, file %s: %s', async (unsaved, change, want) => {
    const { clock, session, disk, results, w } = setup();
    w.start();
    await clock.fire();
    session.unsaved = unsaved;
    if (change === 'changed') disk.change('theirs\n', '"2"');
    if (change === 'deleted') disk.change(null, null);
    if (change === 'touched') disk.change('one\n', '"2"');
    await clock.fire();
    expect(results).toEqual(['same', want]);
    expect(session.given.at(-1)).toBe(change === 'deleted' ? null : change === 'touched' ? 'one\n' : 'theirs\n');
  });

  test('a file without a validator yet (just changed) is read on each check until it has one', async () => {
    const { clock, disk, w } = setup();
    disk.change('one\n', null);
    w.start();
    await clock.fire();
    await clock.fire();
    disk.etag = '"3"';
    await clock.fire();
    await clock.fire();
    expect(disk.requests.map((r) => r[0])).toEqual(['HEAD', 'GET', 'HEAD', 'GET', 'HEAD', 'GET', 'HEAD']);
  });

  test('nothing is asked while a save runs or a conflict waits, and a read overtaken by a save is dropped', async () => {
    const { clock, session, disk, results, w } = setup();
    w.start();
    session.inFlight = Promise.resolve();
    await clock.fire();
    session.inFlight = null;
    session.state = 'conflict';
    await clock.fire();
    expect(disk.requests).toEqual([]);

    session.state = 'saved';
    const read = disk.read;
    w.read = async (name) => {
      const text = await read(name);
      session.synced = 'saved meanwhile\n'; // a save finished while the read ran
      return text;
    };
    disk.change('old on disk\n', '"9"');
    await clock.fire();
    expect(session.given).toEqual([]);
    expect(results).toEqual([]);
  });

  test('hidden: no timer and no request; shown again: a check at once, then the timer', async () => {
    const { clock, page, disk, w } = setup();
    w.start();
    page.visible = false;
    w.visibilityChanged();
    expect(clock.timers.size).toBe(0);
    page.visible = true;
    w.visibilityChanged();
    await w.checking;
    expect(disk.requests.map((r) => r[0])).toEqual(['HEAD', 'GET']);
    expect(clock.timers.size).toBe(1);
  });

  test('stopping, or the document closing, ends the checks', async () => {
    const a = setup();
    a.w.start();
    a.w.stop();
    expect(a.clock.timers.size).toBe(0);
    a.w.visibilityChanged();
    expect(a.clock.timers.size).toBe(0);

    const b = setup();
    b.w.start();
    b.open.abort();
    expect(b.clock.timers.size).toBe(0);
    b.w.visibilityChanged();
    b.w.start();
    expect(b.clock.timers.size).toBe(0);
    expect(b.disk.requests).toEqual([]);
  });

  test('closing the document cancels a check under way, and what it finds later is dropped', async () => {
    const { clock, session, disk, results, w, open } = setup();
    let answer;
    const signals = [];
    w.read = (name, { signal }) => {
      disk.requests.push(['GET', name]);
      signals.push(signal);
      return new Promise((resolve) => (answer = resolve));
    };
    w.start();
    const checked = clock.fire();
    await Promise.resolve();
    await Promise.resolve();
    open.abort();
    expect(signals[0].aborted).toBe(true);
    answer({ text: 'theirs\n', etag: '"2"' });
    await checked;
    expect(session.given).toEqual([]);
    expect(results).toEqual([]);
    expect(clock.timers.size).toBe(0);
  });

  test('paused, it waits for the check under way and asks nothing until resumed', async () => {
    const { clock, page, disk, w } = setup();
    let answer;
    w.probe = (name) => {
      disk.requests.push(['HEAD', name]);
      return new Promise((resolve) => (answer = resolve));
    };
    w.start();
    const [[id, { fn }]] = clock.timers;
    clock.timers.delete(id);
    fn(); // a check starts and waits for its answer
    let quiet = false;
    const paused = w.pause().then(() => (quiet = true));
    await Promise.resolve();
    expect(quiet).toBe(false);
    answer({ status: 200, etag: '"1"' });
    await paused;
    expect(clock.timers.size).toBe(0);
    page.visible = false;
    w.visibilityChanged();
    page.visible = true;
    w.visibilityChanged();
    expect(clock.timers.size).toBe(0);
    expect(disk.requests.map((r) => r[0])).toEqual(['HEAD', 'GET']);
    w.resume();
    expect([...clock.timers.values()].map((t) => t.ms)).toEqual([2000]);
  });

  test('a document the folder routes do not serve is read through the API on each check', async () => {
    const { clock, disk, results, w } = setup();
    w.probe = async (name) => {
      disk.requests.push(['HEAD', name]);
      return { status: 404, etag: null };
    };
    w.start();
    await clock.fire();
    await clock.fire();
    expect(disk.requests.map((r) => r[0])).toEqual(['HEAD', 'GET', 'GET']);
    expect(results).toEqual(['same', 'same']);
  });

  test('a failed request is followed by the next check as usual', async () => {
    const { clock, disk, w } = setup();
    w.probe = async () => {
      throw new Error('offline');
    };
    w.start();
    await clock.fire();
    expect(clock.timers.size).toBe(1);
  });
});
