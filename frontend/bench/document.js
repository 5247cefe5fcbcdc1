// A document of ordinary notes of about `bytes` bytes: headings, styled
// text, links, nested lists, tables, code and quotes.
export function bigDocument(bytes) {
  const parts = [];
  let size = 0;
  let n = 0;
  while (size < bytes) {
    n++;
    const section = [
      `## Section ${n}\n\n`,
      `Some *emphasis*, some **strong text**, \`code\` and a [link](https://example.com/${n}). `.repeat(3) + '\n\n',
      `- item one of ${n}\n- item two with more words in it\n  - nested item\n\n`,
      `| name | value |\n|---|---:|\n| a${n} | ${n} |\n| b${n} | ${n * 2} |\n\n`,
      '```js\nconst x = ' + n + ';\nconsole.log(x);\n```\n\n',
      `> A quote in section ${n}.\n\n`,
    ].join('');
    parts.push(section);
    size += section.length;
  }
  return '# Big document\n\n' + parts.join('');
}
