// Module resolution for running the editor's modules in plain Node, as the
// build resolves them: styles are nothing, and micromark's event edits are
// the editor's linear-time ones (see vite.config.js).
const editMap = new URL('../../src/editor/edit-map.js', import.meta.url).href;

export async function resolve(specifier, context, next) {
  if (specifier.endsWith('.css')) return { url: 'data:text/javascript,export default ""', shortCircuit: true };
  if (specifier === 'micromark-util-edit-map') return { url: editMap, shortCircuit: true };
  return next(specifier, context);
}
