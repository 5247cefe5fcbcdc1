#pragma once

// Front matter: data at the very top of a note (after a byte order mark),
// YAML between a "---" line and the next "---" or "..." line, or TOML
// between "+++" lines. It is no Markdown; of it, the tags are read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/files/markdown/scan.h"

namespace scribbet::markdown {

struct FrontMatter {
  size_t end = 0;          // where the Markdown begins
  uint32_t nextLine = 1;   // its first line's number
  struct Tag {
    std::string tag;
    Place place;
  };
  std::vector<Tag> tags;   // of a "tags:" key (YAML), in order
};

// The front matter of text from the byte from on (none: end == from).
// "tags:" takes a list ("[a, b]", or "- a" items on the lines below) or a
// text of tags apart by commas; quotes and a leading "#" are no part of a
// tag, nor is a comment.
FrontMatter ReadFrontMatter(std::string_view text, size_t from);

}  // namespace scribbet::markdown
