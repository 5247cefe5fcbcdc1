#pragma once

// What a note's Markdown says of other notes: its links (wikilinks,
// inline, reference and autolinks, images, and link reference definitions
// no link uses), its #tags and the tags of its front matter, and its
// headings. The text is read as CommonMark with GitHub's tables,
// strikethrough and footnotes, so nothing in code spans, code blocks or
// HTML counts, and front matter (YAML between "---" lines, or TOML between
// "+++" lines, at the very top) is no Markdown. One pass over the text, in
// time linear in its length however it is written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scribbet::markdown {

struct ScanLimits {
  size_t maxLinks = 10'000;
  size_t maxTags = 10'000;
  size_t maxHeadings = 10'000;
  size_t textChars = 240;     // of a link's or heading's text
  size_t targetBytes = 4096;  // of a link's target
};

// Where something lies in the text: its line (from 1, counting line feeds),
// that line's bytes (without the line feed, or a carriage return before
// it), and its own bytes, cut to the line.
struct Place {
  uint32_t line = 0;
  uint32_t lineStart = 0, lineEnd = 0;
  uint32_t start = 0, end = 0;
};

// A part of Scan::strings.
struct Span {
  uint32_t at = 0, size = 0;
};

struct Link {
  bool wiki = false;
  bool image = false;  // an image, or a wikilink's embed "![[…]]"
  bool definition = false;  // a link reference definition no link uses
  // A wikilink's target ("[[target#heading|label]]") as written, trimmed;
  // a Markdown link's destination as it leads (escapes and character
  // references read, not percent-decoded), a reference's its
  // definition's.
  Span target;
  Span fragment;  // a wikilink's heading
  Span text;      // what it shows
  Place place;
};

struct Tag {
  Span tag;  // without "#"
  Place place;
};

struct Heading {
  int level = 0;
  Span text;  // as a reader sees it
  uint32_t line = 0;
};

struct Scan {
  std::string strings;      // the texts of the lists, one after another
  std::vector<Link> links;  // in the order of the text
  std::vector<Tag> tags;    // the front matter's first, then the text's
  std::vector<Heading> headings;
  bool truncated = false;  // a limit cut a list

  std::string_view Of(Span s) const {
    return std::string_view(strings).substr(s.at, s.size);
  }
  Span Keep(std::string_view s) {
    Span span{static_cast<uint32_t>(strings.size()), static_cast<uint32_t>(s.size())};
    strings.append(s);
    return span;
  }
};

Scan ScanMarkdown(std::string_view text, const ScanLimits& limits = {});
// The same into out, whose buffers are used again.
void ScanMarkdown(std::string_view text, const ScanLimits& limits, Scan* out);

}  // namespace scribbet::markdown
