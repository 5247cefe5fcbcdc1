import { expect } from 'vitest';

/** `found` has as many items as `want`, each holding the fields of its own. */
export function expectEach(found, want) {
  expect(found).toHaveLength(want.length);
  want.forEach((w, i) => expect(found[i]).toMatchObject(w));
}
