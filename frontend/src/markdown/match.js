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
