// A drop-in for micromark-util-edit-map, bundled in its place (see
// vite.config.js). The original `consume` copies the whole event list on
// every call; micromark's document tokenizer calls it each time a container
// (block quote, list item) closes, which makes parsing quadratic: a 100 KB
// note of lists and quotes took seconds. This one rebuilds only the part of
// the list from the first edit on, with the same result.

export class EditMap {
  constructor() {
    this.index = new Map(); // edits by position, so that `add` need not scan
    this.map = []; // [at, remove, add] edits
  }

  /** An edit at `index`: remove `remove` events and insert `add` (after earlier additions). */
  add(index, remove, add) {
    addEdit(this, index, remove, add, false);
  }

  /** Like add, but inserts before earlier additions at the same index. */
  addBefore(index, remove, add) {
    addEdit(this, index, remove, add, true);
  }

  /** Applies the edits to `events`, in place, and forgets them. */
  consume(events) {
    if (this.map.length === 0) return;
    this.map.sort((a, b) => a[0] - b[0]);
    const start = this.map[0][0];
    const tail = events.slice(start);
    const end = start + tail.length;
    events.length = start;
    let pos = start;
    for (const [at, remove, add] of this.map) {
      for (let i = pos; i < at && i < end; i++) events.push(tail[i - start]);
      for (const e of add) events.push(e);
      pos = at + remove;
    }
    for (let i = pos; i < end; i++) events.push(tail[i - start]);
    this.map.length = 0;
    this.index.clear();
  }
}

function addEdit(map, at, remove, add, before) {
  if (remove === 0 && add.length === 0) return;
  const existing = map.index.get(at);
  if (existing) {
    existing[1] += remove;
    if (before) {
      add.push(...existing[2]);
      existing[2] = add;
    } else {
      existing[2].push(...add);
    }
    return;
  }
  const change = [at, remove, add];
  map.map.push(change);
  map.index.set(at, change);
}
