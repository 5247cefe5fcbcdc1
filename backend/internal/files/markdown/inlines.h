#pragma once

// The inlines of one block's text, as CommonMark reads them (with GitHub's
// strikethrough, and wikilinks, "[[target#heading|label]]", wherever a link
// may begin): its links, its #tags, and its text as a reader sees it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/files/markdown/blocks.h"

namespace scribbet::markdown {

struct InlineLink {
  bool wiki = false;
  bool image = false;           // "![…](…)", or the embed "![[…]]"
  uint32_t start = 0, end = 0;  // where it lies in the text
  // A wikilink's target and heading, trimmed; a Markdown link's
  // destination as it leads (escapes and character references read).
  std::string target;
  std::string fragment;
  // What it shows: a wikilink's label (its target, and "#heading", without
  // one), a link's text, an image's description.
  std::string text;
};

struct InlineTag {
  uint32_t start = 0, end = 0;  // of "#tag" in the text
  std::string tag;              // without the "#"
};

struct Inlines {
  std::vector<InlineLink> links;  // in the order of the text
  std::vector<InlineTag> tags;
  std::string text;  // what a reader sees, white space runs as one space
};

// Reads the inlines of text (a leaf's: lines that end in "\n"). Links to
// references are looked up in definitions, marking those used. Texts (a
// link's, the whole one with wantText) are cut at textChars characters,
// tags at kMaxTagBytes bytes.
void ReadInlines(std::string_view text, Definitions& definitions,
                 size_t textChars, bool wantText, Inlines* out);

inline constexpr size_t kMaxTagBytes = 255;

}  // namespace scribbet::markdown
