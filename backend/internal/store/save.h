#pragma once

// Saving a request body as a file: the body is streamed to a temporary file
// beside the target as it arrives, and renamed over the target only once all
// of it came and was flushed (Replacement). Shared by every route that
// writes files, so that they keep documents whole in the same way and refuse
// the same bodies.

#include <cstddef>
#include <string>

#include "backend/platform/base/error.h"
#include "backend/platform/http/http.h"

namespace scribbet::store {

// The largest request body a save accepts (decoded bytes of a chunked body
// count); a larger one is a body error, and its connection is closed.
inline constexpr size_t kMaxBodyBytes = 32 * 1024 * 1024;
// The memory a save holds while its body arrives, whatever the body's size:
// body bytes are gathered up to this much, then written out in one piece.
inline constexpr size_t kSaveBufferBytes = 256 * 1024;
// What a busy answer (SaveOutcome::Kind::kBusy) sends in Retry-After.
inline constexpr int kRetryAfterSeconds = 1;

struct SaveOutcome {
  enum class Kind {
    kCreated,     // the file did not exist and now holds the body
    kReplaced,    // the file existed and now holds the body
    kBodyError,   // the body could not be read to its end, or was too large
    kWriteError,  // the body came whole, but the file could not be written
    kBusy,        // no memory for the save's buffer: nothing was read
  };
  Kind kind = Kind::kCreated;
  // For the failures: the body's cause ("unexpected EOF", "request body too
  // large"), the file's ("open data/a.md: no such file or directory"), or
  // why the save was refused.
  base::Error cause;

  bool Ok() const { return kind == Kind::kCreated || kind == Kind::kReplaced; }
};

// Saves the body of r as the file at path (a document path: failures name
// it), reading at most limit bytes of body.
//  - The body is read first and decides first: a body that fails, or holds
//    more than limit bytes (announced or as it arrives), is kBodyError, and
//    nothing is left behind, even when the file could not be written either.
//    Reading stops at the failure, so the rest of the request is unread:
//    the answer should close the connection.
//  - A failure to write is kept while the rest of the body is read and
//    dropped, then reported as kWriteError; the target is untouched.
//  - The buffer, min(kSaveBufferBytes, announced length + 1), is reserved in
//    r.budget first; when refused the result is kBusy and no byte is read
//    (the body stays unread: close the connection, and send Retry-After).
// File work runs on the blocking pool, in pieces of up to kSaveBufferBytes.
http::Awaitable<SaveOutcome> SaveBody(std::string path, http::Request& r,
                                      size_t limit);

}  // namespace scribbet::store
