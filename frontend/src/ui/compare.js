// Side-by-side view of two versions of a document, line by line: lines only
// on one side are marked, common lines line up.
import { matchSequences } from '../editor/preserve.js';

/** Rows of [leftLine | null, rightLine | null] aligning a and b. */
export function alignLines(a, b) {
  const left = a.split('\n');
  const right = b.split('\n');
  const rows = [];
  let i = 0;
  let j = 0;
  const flush = (ti, tj) => {
    while (i < ti || j < tj) {
      rows.push([i < ti ? left[i] : null, j < tj ? right[j] : null, 'changed']);
      if (i < ti) i++;
      if (j < tj) j++;
    }
  };
  for (const [pi, pj] of matchSequences(left, right, 2.5e7)) {
    flush(pi, pj);
    rows.push([left[i++], right[j++], 'same']);
  }
  flush(left.length, right.length);
  return rows;
}

export function renderComparison(mine, theirs, a, b) {
  const rows = alignLines(a, b);
  const render = (pane, side) => {
    pane.replaceChildren(
      ...rows.map((row) => {
        const line = document.createElement('div');
        line.className = `line ${row[side] === null ? 'absent' : row[2]}`;
        line.textContent = row[side] ?? '';
        return line;
      }),
    );
  };
  render(mine, 0);
  render(theirs, 1);
  // Scroll both panes together.
  mine.onscroll = () => (theirs.scrollTop = mine.scrollTop);
  theirs.onscroll = () => (mine.scrollTop = theirs.scrollTop);
}
