#pragma once

// The folder's index of links, tags and headings, answered from a listing
// and the scans of its documents (SearchIndex::Scan), as JSON in the
// document API's style:
//
//   ?links=NAME    {"name":NAME,"outgoing":[{"target":"notes/b.md",
//                  "text":"B","line":3,"kind":"wiki","resolved":true}],
//                  "backlinks":[{"name":"c.md","line":9,"text":"the line"}]}
//   ?tags          {"tags":[{"tag":"food","count":2}]}, by tag
//   ?tag=TAG       {"tag":"food","documents":[{"name":"a.md",
//                  "lines":[{"line":4,"text":"the line"}]}]}
//   ?headings=NAME {"name":NAME,"headings":[{"level":1,"text":"A","line":1}]}
//
// Links resolve as a reader expects. A wikilink's target names a document
// by its name without ".md" (or another file by its whole name), with as
// much of its folder path as it needs, "/" in front for the path from the
// folder's top: it leads to the document of that name nearest the linking
// note (in the note's own folder first, then the one with the fewest
// folders, then the first by name), matched as written, else with case
// ignored. An empty target ([[#Heading]]) is the note itself. A Markdown
// link's destination is a path relative to the note (percent escapes
// decoded, "#" and "?" parts left out), to any file of the listing, with
// case ignored as a fallback; addresses with a scheme, "//" addresses and
// bare "#fragments" stay unresolved. Unresolved links keep their target as
// written, with "resolved":false.
//
// A tag's documents are those holding it or a tag nested below it
// ("food" takes "food/sweet"), case ignored.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/internal/files/search.h"
#include "backend/internal/files/walk.h"

namespace scribbet::files {

class NoteIndex {
 public:
  // Both stay alive as long as this does.
  NoteIndex(const Listing& listing, const SearchIndex::Scans& scans);

  // Empty when name is no document of the listing.
  std::optional<std::string> LinksJSON(std::string_view name) const;
  std::optional<std::string> HeadingsJSON(std::string_view name) const;
  std::string TagsJSON() const;
  std::string TagJSON(std::string_view tag) const;

  // The listed name link in document from leads to, or nothing.
  std::optional<std::string> Resolve(const NoteLink& link,
                                     std::string_view from) const;

 private:
  const SearchIndex::Scanned* scanOf(std::string_view name) const;
  std::optional<std::string> wiki(std::string_view target,
                                  std::string_view from) const;
  std::optional<std::string> markdown(std::string_view target,
                                      std::string_view from) const;
  // Of the listing's indices, the one nearest to from.
  size_t nearest(const std::vector<size_t>& candidates,
                 std::string_view from) const;

  const Listing& listing_;
  const SearchIndex::Scans& scans_;
  // Last segment (without ".md" for a document) to indices, as written
  // and in lower case; and every name in lower case.
  std::unordered_map<std::string, std::vector<size_t>> byKey_, byLowerKey_,
      byLowerName_;
  std::unordered_map<std::string_view, size_t> byName_;
};

// Unicode lower case, one character at a time (utf8proc); bytes that are
// not UTF-8 kept.
std::string LowerCase(std::string_view s);

}  // namespace scribbet::files
