// Runs the fidelity measurement with the editor's own modules in happy-dom.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  resolve: {
    alias: [{ find: /^micromark-util-edit-map$/, replacement: new URL('../src/editor/edit-map.js', import.meta.url).pathname }],
  },
  test: {
    root: new URL('..', import.meta.url).pathname,
    environment: 'happy-dom',
    include: ['bench/fidelity.measure.js', 'bench/passes.measure.js'],
    testTimeout: 600_000,
    // Run micromark through Vite so that the alias above applies, as in the build.
    server: { deps: { inline: [/micromark/] } },
  },
});
