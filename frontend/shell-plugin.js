// Writes the offline shell's service worker, dist/sw.js, at the end of the
// build: src/sw.js after the list of the files just built and a version
// made from their content, so that every new build is a new worker.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';

/** The shell's {version, files} for a finished bundle (file name -> chunk or asset). */
export function shellManifest(bundle) {
  const names = Object.keys(bundle).sort();
  const hash = createHash('sha256');
  for (const name of names) {
    const item = bundle[name];
    hash.update(name).update('\0').update(item.type === 'chunk' ? item.code : item.source).update('\0');
  }
  const files = names.filter((n) => n !== 'index.html' && !n.endsWith('.map'));
  return { version: hash.digest('hex').slice(0, 16), files: ['./', ...files] };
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
