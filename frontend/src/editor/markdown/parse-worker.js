// A worker that parses parts of a long document (see loader.js) with the
// parser the editor reads Markdown with: remark with GFM.
import { createParser, parsePart } from './parse-part.js';

const parse = createParser();

self.onmessage = (e) => {
  const { id, part, slice, probe, prefix } = e.data;
  try {
    // A string: the page reads JSON faster than a structured clone.
    self.postMessage({ id, json: JSON.stringify(parsePart(parse, part, slice, probe, prefix)) });
  } catch (err) {
    self.postMessage({ id, error: String(err?.message ?? err) });
  }
};
