import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { offlineShell } from './shell-plugin.js';
import { scriptPolicyPlugin } from './script-policy-plugin.js';

export default defineConfig({
  base: './',
  plugins: [scriptPolicyPlugin(), offlineShell()],
  resolve: {
    // Linear-time event edits for micromark: see src/editor/edit-map.js.
    alias: [{ find: /^micromark-util-edit-map$/, replacement: fileURLToPath(new URL('src/editor/edit-map.js', import.meta.url)) }],
  },
  worker: {
    format: 'es',
    // A worker has no DOM: it decodes character references with the
    // package's table instead of an element.
    plugins: () => [
      {
        name: 'scribbet-worker-entities',
        enforce: 'pre',
        resolveId: (id) => (id === 'decode-named-character-reference' ? fileURLToPath(new URL('node_modules/decode-named-character-reference/index.js', import.meta.url)) : null),
      },
    ],
  },
  build: {
    // Chunks loaded on demand (a highlighter's languages, the diagram
    // library's parts) are not listed in the page's script for preloading:
    // the list alone would weigh more than the page's own code grows.
    modulePreload: { resolveDependencies: () => [] },
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    chunkSizeWarningLimit: 800,
  },
  test: {
    projects: [
      {
        extends: true,
        test: {
          name: 'unit',
          environment: 'happy-dom',
          include: ['test/unit/**/*.test.js'],
        },
      },
      {
        extends: true,
        test: {
          name: 'browser',
          environment: 'node',
          include: ['test/e2e/**/*.test.js'],
          testTimeout: 60_000,
          hookTimeout: 120_000,
          fileParallelism: false,
        },
      },
    ],
  },
});
