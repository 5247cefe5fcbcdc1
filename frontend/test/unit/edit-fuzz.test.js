// The editor's promise under random editing: typing, Backspace, Delete,
// Enter and selections deleted or typed over, at random places of real
// Markdown (list items, table cells, quotes, headings, footnotes, code,
// several blocks before one save), each keystroke checked to change only
// its own characters, at its place as cmark-gfm reads the file, and every
// other block byte for byte (see test/support/edit-fuzz.js for the checks).
// A bounded number of seeds here; `npm run fuzz:edits` runs more, and
// replays a failing seed: `npm run fuzz:edits -- --profile daily --seed N`.
import { execFileSync } from 'node:child_process';
import { beforeAll, describe, expect, test } from 'vitest';
import { caseOf, fuzzFiles, openInPage, runCase } from '../support/edit-fuzz.js';

// Seeds 1 to ROUNDS of the daily profile: what a person does while writing.
// (The full profile adds pastes, undo and redo, the toolbar, links and
// changes by another program: `npm run fuzz:edits -- --profile full`.)
const ROUNDS = 150;
const PROFILE = 'daily';

beforeAll(() => {
  try {
    execFileSync('cmark-gfm', ['--version'], { stdio: 'ignore' });
  } catch {
    throw new Error('these tests read Markdown with cmark-gfm: install it (scripts/bootstrap test does)');
  }
});

describe('random editing of real Markdown', () => {
  test(`${ROUNDS} cases of typing, deleting, Enter and selections change only what was typed`, async () => {
    const files = fuzzFiles();
    const failed = [];
    for (let seed = 1; seed <= ROUNDS; seed++) {
      const c = caseOf(seed, files);
      const { failure } = await runCase(c, { make: openInPage, profile: PROFILE });
      if (failure) failed.push(`seed ${seed} (${c.source} ${c.file}), step ${failure.at}: ${failure.message}\n  replay: npm run fuzz:edits -- --profile ${PROFILE} --seed ${seed}`);
    }
    expect(failed).toEqual([]);
  }, 300_000);
});
