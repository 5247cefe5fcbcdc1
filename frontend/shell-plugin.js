// Writes the offline shell's service worker, dist/sw.js, at the end of the
// build: src/sw.js after the list of the files just built and a version
// made from their content, so that every new build is a new worker.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';

// Fonts are loaded by the styles of what a note needs (typeset math), not by the page.
const FONT = /\.(woff2?|ttf|otf|eot)$/;

/**
 * The shell's {version, files, lazy} for a finished bundle (file name ->
 * chunk or asset): `files` are kept when the worker is installed (the page,
 * the scripts it loads at once and the other files); `lazy`, the scripts
 * loaded only when a note needs them (a highlighter, a typesetter, a
 * diagram library) and fonts, are kept once they have been loaded.
 */
export function shellManifest(bundle) {
  const names = Object.keys(bundle).sort();
  const hash = createHash('sha256');
  for (const name of names) {
    const item = bundle[name];
    hash.update(name).update('\0').update(item.type === 'chunk' ? item.code : item.source).update('\0');
  }
  // The scripts loaded at once: the entries and what they import, statically.
  const initial = new Set();
  const visit = (name) => {
    if (initial.has(name) || bundle[name]?.type !== 'chunk') return;
    initial.add(name);
    for (const dep of bundle[name].imports ?? []) visit(dep);
  };
  for (const name of names) if (bundle[name].type === 'chunk' && bundle[name].isEntry) visit(name);
  const listed = names.filter((n) => n !== 'index.html' && !n.endsWith('.map'));
  const isLazy = (n) => (bundle[n].type === 'chunk' ? !initial.has(n) : FONT.test(n));
  return { version: hash.digest('hex').slice(0, 16), files: ['./', ...listed.filter((n) => !isLazy(n))], lazy: listed.filter(isLazy) };
}

export function offlineShell({ source = new URL('./src/sw.js', import.meta.url), fileName = 'sw.js' } = {}) {
  return {
    name: 'scribbet-offline-shell',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      if (!bundle['index.html']) this.error('the offline shell needs index.html in the bundle');
      const shell = shellManifest(bundle);
      this.emitFile({
        type: 'asset',
        fileName,
        source: `const SHELL = ${JSON.stringify(shell)};\n${readFileSync(source, 'utf8')}`,
      });
    },
  };
}
