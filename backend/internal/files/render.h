#pragma once

// The JSON answers of the notes folder, written in the document API's JSON
// style: no white space, strings in the HTML-safe escaped form, one line
// feed at the end.

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/internal/files/search.h"
#include "backend/internal/files/walk.h"

namespace scribbet::files {

// A time in nanoseconds since the Unix epoch as UTC with milliseconds,
// "2026-12-21T13:55:59.123Z" (cut, not rounded).
void AppendTime(std::string& out, int64_t nanos);

// {"files":[{"name":"notes/plan.md","size":1234,
// "modified":"2026-12-21T13:55:59.123Z","document":true},...],
// "truncated":false}
std::string ListingJSON(const Listing& listing);

// {"query":"...","results":[{"name":"...","inName":false,
// "matches":[{"line":12,"text":"...","hits":[[4,9]]}]}],"truncated":false}
// where hits are [start, end) in UTF-16 code units of text.
std::string SearchJSON(std::string_view query, const SearchResult& result);

// SearchJSON in pieces, to be written as the client reads: the head, each
// result (first: the first of them), and the tail.
void AppendSearchHead(std::string& out, std::string_view query);
void AppendFound(std::string& out, const Found& found, bool first);
void AppendSearchTail(std::string& out, bool truncated);

}  // namespace scribbet::files
