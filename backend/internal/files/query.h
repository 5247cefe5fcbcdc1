#pragma once

// The search text of a request's query string.

#include <optional>
#include <string>
#include <string_view>

#include "backend/platform/base/error.h"

namespace scribbet::files {

// The value of the first "q" parameter of a query string (as received,
// without the "?"), with "+" read as a space and percent escapes decoded;
// nothing when there is no "q". Bytes outside ASCII are taken as they come,
// as some clients send them unescaped. Fails on a malformed escape in that
// value and on a value that is not valid UTF-8; other parameters are not
// looked into.
base::Result<std::optional<std::string>> SearchText(std::string_view rawQuery);

// A question to the folder's index of links, tags and headings: the first
// of "links", "headings", "tag" and "tags" that the query string holds
// (decoded as SearchText decodes), with its value.
struct IndexQuery {
  enum class Kind { kNone, kLinks, kHeadings, kTag, kTags };
  Kind kind = Kind::kNone;
  std::string value;
};
base::Result<IndexQuery> IndexQueryOf(std::string_view rawQuery);

// A text of a query as a log line shows it: cut after 200 characters
// (whole ones, counted by their lead bytes), then "…".
std::string LoggedQuery(std::string_view query);

}  // namespace scribbet::files
