// The conventions a document is written in, read from its source: which
// bullet, ordered delimiter, emphasis and strong characters, heading style,
// code fence, thematic break and hard break form its author uses, and how
// far the blocks nested in a list item are indented. New text is written the
// same way; a document without a convention gets `-` bullets and `*`
// emphasis.

export const DEFAULT_STYLE = Object.freeze({
  bullet: '-',
  bulletOrdered: '.',
  emphasis: '*',
  strong: '*',
  setext: false,
  fence: '`',
  fenceLength: 3,
  rule: '---',
  hardBreak: '\\',
  nestIndent: null, // columns from an item's marker to its nested blocks; null: the content column
});

function most(counts, fallback) {
  let best = fallback;
  let n = 0;
  for (const [k, c] of counts) {
    if (c > n) {
      best = k;
      n = c;
    }
  }
  return best;
}

function add(counts, key) {
  counts.set(key, (counts.get(key) || 0) + 1);
}

function lineStart(text, offset) {
  return text.lastIndexOf('\n', offset - 1) + 1;
}

/**
 * The conventions of `text`, given its mdast `tree` (with source offsets).
 * `shiftOf(block)`: how far a top-level block is now from the offsets it
 * was read with (the text has been edited before it since).
 */
export function detectStyle(tree, text, shiftOf = () => 0) {
  const c = {
    bullet: new Map(),
    ordered: new Map(),
    emphasis: new Map(),
    strong: new Map(),
    heading: new Map(),
    fence: new Map(),
    rule: new Map(),
    hardBreak: new Map(),
    nest: new Map(),
  };
  const visit = (node, d) => {
    const s = node.position?.start?.offset == null ? null : node.position.start.offset + d;
    const e = node.position?.end?.offset == null ? null : node.position.end.offset + d;
    if (s != null && e != null) {
      switch (node.type) {
        case 'listItem':
          break;
        case 'list':
          for (const item of node.children || []) {
            if (item.position?.start?.offset == null) continue;
            const is = item.position.start.offset + d;
            if (node.ordered) {
              const m = /^\d{1,9}([.)])/.exec(text.slice(is, is + 11));
              if (m) add(c.ordered, m[1]);
            } else if ('*+-'.includes(text[is])) add(c.bullet, text[is]);
            const later = (item.children || []).find(
              (ch, i) => i > 0 && ch.position && lineStart(text, ch.position.start.offset + d) > is,
            );
            if (later && (later.type === 'list' || later.type === 'paragraph' || later.type === 'code')) {
              const col = later.position.start.offset + d - lineStart(text, later.position.start.offset + d);
              const itemCol = is - lineStart(text, is);
              add(c.nest, col - itemCol);
            }
          }
          break;
        case 'emphasis':
          add(c.emphasis, text[s]);
          break;
        case 'strong':
          add(c.strong, text[s]);
          break;
        case 'heading':
          if (node.depth <= 2) add(c.heading, /^ {0,3}#/.test(text.slice(lineStart(text, s), s + 1)) ? 'atx' : 'setext');
          break;
        case 'code': {
          const m = /^ {0,3}(`{3,}|~{3,})/.exec(text.slice(s, s + 40));
          if (m) add(c.fence, m[1]);
          break;
        }
        case 'thematicBreak':
          add(c.rule, text.slice(s, e));
          break;
        case 'break':
          add(c.hardBreak, text[s] === '\\' ? '\\' : '  ');
          break;
        default:
      }
    }
    for (const child of node.children || []) visit(child, node === tree ? shiftOf(child) : d);
  };
  visit(tree, 0);
  const fence = most(c.fence, '```');
  const nest = most(c.nest, null);
  return {
    bullet: most(c.bullet, DEFAULT_STYLE.bullet),
    bulletOrdered: most(c.ordered, DEFAULT_STYLE.bulletOrdered),
    emphasis: most(c.emphasis, DEFAULT_STYLE.emphasis),
    strong: most(c.strong, DEFAULT_STYLE.strong),
    setext: most(c.heading, 'atx') === 'setext',
    fence: fence[0],
    fenceLength: fence.length,
    rule: most(c.rule, DEFAULT_STYLE.rule).trim(),
    hardBreak: most(c.hardBreak, DEFAULT_STYLE.hardBreak),
    nestIndent: nest,
  };
}
