// Prints what the scan of links, tags and headings reads in a Markdown
// file (or standard input), a line each, fields apart by tabs:
//   L  wiki|md  image(0/1)  definition(0/1)  target  line  text
//   T  tag  line
//   H  level  text  line
// bench/scan_agreement compares it with cmark-gfm's reading.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "backend/internal/files/markdown/scan.h"

int main(int argc, char** argv) {
  std::stringstream in;
  if (argc > 1) {
    std::ifstream f(argv[1], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "scan_dump: cannot open %s\n", argv[1]);
      return 1;
    }
    in << f.rdbuf();
  } else {
    in << std::cin.rdbuf();
  }
  const std::string text = in.str();
  const scribbet::markdown::Scan s = scribbet::markdown::ScanMarkdown(text);
  const auto str = [&](scribbet::markdown::Span span) { return std::string(s.Of(span)); };
  for (const auto& l : s.links) {
    std::printf("L\t%s\t%d\t%d\t%s\t%u\t%s\n", l.wiki ? "wiki" : "md", l.image ? 1 : 0,
                l.definition ? 1 : 0, str(l.target).c_str(), l.place.line, str(l.text).c_str());
  }
  for (const auto& t : s.tags) std::printf("T\t%s\t%u\n", str(t.tag).c_str(), t.place.line);
  for (const auto& h : s.headings)
    std::printf("H\t%d\t%s\t%u\n", h.level, str(h.text).c_str(), h.line);
  return 0;
}
