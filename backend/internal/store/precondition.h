#pragma once

// What a save or a removal asks of the document it changes, by the request's
// If-Match and If-None-Match headers (and, where the route honours dates,
// If-Unmodified-Since), judged as RFC 9110 says for a request that changes
// state, against the document as it stands under its lock.

#include <cstdint>
#include <optional>
#include <string>

#include "backend/platform/http/headers.h"

namespace scribbet::store {

struct Precondition {
  // The header values as sent (field lines joined by ","); none when absent
  // or empty.
  std::optional<std::string> ifMatch;
  std::optional<std::string> ifNoneMatch;
  // If-Unmodified-Since in seconds since the epoch, where honoured.
  std::optional<int64_t> unmodifiedSince;

  bool Any() const { return ifMatch || ifNoneMatch || unmodifiedSince; }
  // "If-None-Match: *": only a new document, never one that replaces
  // another (a name taken by anything, a dangling link too, is taken).
  bool CreateOnly() const { return ifNoneMatch && *ifNoneMatch == "*"; }
};

// The preconditions of headers; If-Unmodified-Since only when withDates
// (an unreadable date is no condition).
Precondition PreconditionOf(const http::Headers& headers, bool withDates);

// What the name stands for now.
struct DocumentState {
  bool named = false;   // something has the name (lstat), a link too
  bool exists = false;  // it is a document (a regular file, links followed)
  std::string tag;      // the document's entity tag, quotes included
  std::optional<int64_t> modified;  // its modification time, in seconds
};

enum class Verdict {
  kMet,
  kFailed,  // 412 "precondition failed"
  kTaken,   // 412 "file already exists": If-None-Match: * and the name taken
};

// If-Match first ("*" matches any document, a tag must be the document's,
// compared strongly); without it If-Unmodified-Since (a document modified
// after the date fails); then If-None-Match ("*" fails on any name taken, a
// tag fails when it is the document's, compared weakly).
Verdict Judge(const Precondition& p, const DocumentState& now);

}  // namespace scribbet::store
