// Whether `node` holds code (a code block): its text is taken as written,
// so typing there makes no marks or links, and its own keys leave it.
// ProseMirror gives such node types preformatted whitespace.
export const holdsCode = (node) => node.isTextblock && node.type.whitespace === 'pre';
