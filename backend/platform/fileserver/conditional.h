#pragma once

// HTTP dates and the evaluation of conditional request headers, with the
// modification time at whole seconds as the validator and, where the caller
// has one, an entity tag.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/platform/http/http.h"

namespace scribbet::fileserver {

// Seconds since the Unix epoch as an IMF-fixdate:
// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHTTPDate(int64_t unixSeconds);

// Reads an HTTP-date in any of its three forms (IMF-fixdate, RFC 850,
// asctime), all in GMT. nullopt for anything else.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// The modification time as a validator: whole seconds, or nullopt when the
// file has none worth sending (the zero time or exactly the epoch).
std::optional<int64_t> Validator(int64_t sec, int64_t nsec);

enum class Outcome {
  kProceed,             // serve the content
  kNotModified,         // 304
  kPreconditionFailed,  // 412
};

struct Conditions {
  Outcome outcome = Outcome::kProceed;
  // The Range header to apply: empty when there is none or If-Range
  // ruled it out.
  std::string_view range;
};

// Evaluates If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since
// and If-Range in the order RFC 9110 gives. etag is the file's strong entity
// tag, quotes included ("\"abc\""), or empty text when it has none; then
// only "*" matches a tag list and a tag in If-Range never does. The
// returned range views into headers.
Conditions EvaluateConditions(std::string_view method,
                              const http::Headers& headers,
                              std::optional<int64_t> modtime,
                              std::string_view etag = {});

// Whether an If-Match or If-None-Match value lists "*" or a tag equal to
// etag (quotes included; empty: none, so that only "*" can match). Strong
// comparison (If-Match) lets no weak tag match; weak comparison
// (If-None-Match) ignores the "W/". A list that stops parsing matches only
// by what came before.
bool MatchesETagList(std::string_view list, std::string_view etag, bool strong);

// Whether If-Modified-Since (on GET or HEAD) says the client's copy is
// current; used alone for directory listings.
bool NotModifiedSince(std::string_view method, const http::Headers& headers,
                      std::optional<int64_t> modtime);

}  // namespace scribbet::fileserver
