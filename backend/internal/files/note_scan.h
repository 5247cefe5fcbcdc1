#pragma once

// A note's links, tags and headings (markdown::ScanMarkdown), packed as
// the folder's index keeps them for each document, with what telling them
// apart fast takes: what each link names, and each tag in lower case.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/files/markdown/scan.h"

namespace scribbet::files {

struct NoteScan {
  struct Span {
    uint32_t at = 0, size = 0;  // in strings
  };
  // What a link names.
  enum class Names : uint8_t {
    kFile,      // a file of the folder, by the last segment with key
    kSelf,      // a place in the note itself ("[[#Heading]]", "[x](#y)")
    kElsewhere  // an address outside the folder ("https://…")
  };
  struct Link {
    Span target, fragment, text;
    markdown::Place place;
    Names names = Names::kFile;
    bool wiki = false;
    bool image = false;
  };
  struct Tag {
    Span tag, lower;
    markdown::Place place;
  };
  struct Heading {
    Span text;
    uint32_t line = 0;
    uint8_t level = 0;
  };

  std::string strings;
  std::vector<Link> links;  // in the order of the text
  std::vector<Tag> tags;
  std::vector<Heading> headings;
  bool truncated = false;  // a limit of the scan cut a list

  std::string_view Of(Span s) const {
    return std::string_view(strings).substr(s.at, s.size);
  }
  // Memory held.
  size_t Bytes() const;
};

NoteScan ScanNote(std::string_view text);

}  // namespace scribbet::files
