// Runs the randomized editing test (test/support/edit-fuzz.js) in plain Node, one line of
// JSON on standard output per case, so that whoever started it can stop it
// when a case hangs and knows which one:
//   {"seed": 12, "source": ..., "file": ..., "ops": 17}      a case begins
//   {"seed": 12, "ok": true, "ms": 210}                         it passed
//   {"seed": 12, "failure": {...}, "shrunk": {text, ops}}       it failed
//   {"done": true, "cases": 40, "failed": 1, "ops": 800}        the end
// Options: --seed N (one case), --from N --count N (cases N, N+1, ...),
// --seconds N (cases from --from until the time is up), --ops N (most
// operations per case), --size N (characters of the text per case),
// --no-shrink, --oracle-all (cmark-gfm judges punctuation typed too),
// --profile daily (only typing, deleting, Enter and selections; else full),
// --docs (the Markdown of /usr/share/doc too), --case FILE (replays the
// {text, ops} of a failure's line), --verbose (each step and what it changed,
// on standard error).
// Run: npm run fuzz:edits -- --from 1 --count 50 (or node --import
// ./test/support/node-dom.js bench/edit-fuzz.js ...).
import fs from 'node:fs';
import { caseOf, diffOf, fuzzFiles, openInPage, runCase, shrink } from '../test/support/edit-fuzz.js';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(`--${name}`);
  return i < 0 ? dflt : Number(args[i + 1]);
};
const flag = (name) => args.includes(`--${name}`);
const str = (name) => {
  const i = args.indexOf(`--${name}`);
  return i < 0 ? null : args[i + 1];
};

// With --docs the Markdown of /usr/share/doc too, which differs between
// machines: a failure prints its case, which --case replays anywhere.
const files = fuzzFiles({ docs: flag('docs') });

const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const trace = flag('verbose') ? (op, before, ed) => process.stderr.write(`${JSON.stringify(op)}\n    ${diffOf(before, ed.text())}\n    sel ${ed.view.state.selection.from}-${ed.view.state.selection.to} ${ed.view.state.doc.toString().slice(0, 400)}\n`) : null;
const options = { make: openInPage, profile: str('profile') ?? 'full', oracleAll: flag('oracle-all'), trace };
if (str('case')) {
  // Replays a case: a file of JSON {text, ops}.
  const k = JSON.parse(fs.readFileSync(str('case'), 'utf8'));
  const res = await runCase(k.shrunk ?? k.case ?? k, options);
  say(res.failure ?? { ok: true });
  process.exit(res.failure ? 1 : 0);
}
const one = opt('seed', null);
const from = one ?? opt('from', 1);
const count = one !== null ? 1 : opt('count', Infinity);
const seconds = opt('seconds', Infinity);
const began = Date.now();
let cases = 0;
let failed = 0;
let opsRun = 0;
for (let seed = from; seed < from + count && (Date.now() - began) / 1000 < seconds; seed++) {
  const c = caseOf(seed, files, { size: opt('size', 3000), ops: opt('ops', 30) });
  say({ seed, source: c.source, file: c.file, ops: c.count });
  const t0 = Date.now();
  const res = await runCase(c, options);
  cases++;
  opsRun += res.ops.length;
  if (!res.failure) {
    say({ seed, ok: true, ms: Date.now() - t0 });
    continue;
  }
  failed++;
  const out = { seed, source: c.source, file: c.file, failure: res.failure };
  if (!flag('no-shrink')) {
    const ops = res.ops.slice(0, res.failure.at + 1);
    const rerun = async (k) => (await runCase(k, options)).failure;
    const small = await shrink({ text: c.text, ops }, res.failure.check, rerun);
    const again = await rerun(small);
    out.shrunk = { ...small, failure: again };
  } else out.case = { text: c.text, ops: res.ops };
  say(out);
}
say({ done: true, cases, failed, ops: opsRun, seconds: Math.round((Date.now() - began) / 1000) });
process.exit(failed ? 1 : 0);
