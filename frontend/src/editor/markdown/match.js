/**
 * Longest common subsequence of a and b under ===, as [i, j] index pairs.
 * Common ends are matched first; a middle too large to compare cell by cell
 * counts as unmatched, which only costs fidelity, never content.
 */
export function matchSequences(a, b, limit = 4e6) {
  const pairs = [];
  let lo = 0;
  while (lo < a.length && lo < b.length && a[lo] === b[lo]) {
    pairs.push([lo, lo]);
    lo++;
  }
  let ea = a.length;
  let eb = b.length;
  const tail = [];
  while (ea > lo && eb > lo && a[ea - 1] === b[eb - 1]) {
    ea--;
    eb--;
    tail.push([ea, eb]);
  }
  const n = ea - lo;
  const m = eb - lo;
  if (n > 0 && m > 0 && n * m <= limit) {
    // dp[i][j]: LCS length of a[lo+i..ea) and b[lo+j..eb).
    const w = m + 1;
    const dp = new Int32Array((n + 1) * w);
    for (let i = n - 1; i >= 0; i--) {
      for (let j = m - 1; j >= 0; j--) {
        dp[i * w + j] =
          a[lo + i] === b[lo + j] ? dp[(i + 1) * w + j + 1] + 1 : Math.max(dp[(i + 1) * w + j], dp[i * w + j + 1]);
      }
    }
    let i = 0;
    let j = 0;
    while (i < n && j < m) {
      if (a[lo + i] === b[lo + j]) {
        pairs.push([lo + i, lo + j]);
        i++;
        j++;
      } else if (dp[(i + 1) * w + j] >= dp[i * w + j + 1]) i++;
      else j++;
    }
  }
  for (let k = tail.length - 1; k >= 0; k--) pairs.push(tail[k]);
  return pairs;
}

/**
 * The same pairs as matchSequences for sequences in which no value occurs
 * twice, at any length: the matched positions of `b` in the order of `a`,
 * longest increasing run (O(n log n)). Null when a value repeats.
 */
export function matchUnique(a, b) {
  const at = new Map();
  for (let j = 0; j < b.length; j++) {
    if (at.has(b[j])) return null;
    at.set(b[j], j);
  }
  const seen = new Set();
  const is = [];
  const js = [];
  for (let i = 0; i < a.length; i++) {
    if (seen.has(a[i])) return null;
    seen.add(a[i]);
    const j = at.get(a[i]);
    if (j !== undefined) {
      is.push(i);
      js.push(j);
    }
  }
  // Longest increasing subsequence of js (patience sorting).
  const tails = []; // tails[k]: index into js of the smallest tail of a run of length k + 1
  const prev = new Int32Array(js.length).fill(-1);
  for (let x = 0; x < js.length; x++) {
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (js[tails[mid]] < js[x]) lo = mid + 1;
      else hi = mid;
    }
    if (lo > 0) prev[x] = tails[lo - 1];
    tails[lo] = x;
  }
  const pairs = [];
  for (let x = tails.length ? tails[tails.length - 1] : -1; x >= 0; x = prev[x]) pairs.push([is[x], js[x]]);
  return pairs.reverse();
}
