// `node --import ./test/support/node-dom.js script.js` runs the editor's
// modules in plain Node: the page's globals from happy-dom, as the unit
// tests have them, and the build's module resolution (node-hooks.js).
import { register } from 'node:module';
import { builtinEnvironments } from 'vitest/runtime';

register(new URL('./node-hooks.js', import.meta.url));
await builtinEnvironments['happy-dom'].setup(globalThis, {});
