#pragma once

// The JSON answers of the folder's index, in the style of the folder's
// other answers: no white space, strings in the HTML-safe escaped form, one
// line feed at the end. Every list is in its answer's order and "truncated"
// says whether a bound cut one.
//
//   {"name":"b.md","outgoing":[{"target":"notes/c.md","text":"C","line":3,
//    "kind":"wiki","resolved":true}],"backlinks":[{"name":"a.md","line":9,
//    "text":"… the line …"}],"truncated":false}
//   {"tags":[{"tag":"food","count":4}],"truncated":false}
//   {"tag":"food","documents":[{"name":"a.md","lines":[{"line":2,
//    "text":"…"}]}],"truncated":false}
//   {"name":"b.md","headings":[{"level":1,"text":"B","line":1}],
//    "truncated":false}

#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/files/note_index.h"

namespace scribbet::files {

std::string LinksJSON(std::string_view name, const LinksAnswer& answer);
std::string TagsJSON(const std::vector<TagCount>& tags, bool truncated);
std::string TaggedJSON(std::string_view tag,
                       const std::vector<TaggedDocument>& documents,
                       bool truncated);
std::string HeadingsJSON(std::string_view name, const HeadingsAnswer& answer);

}  // namespace scribbet::files
