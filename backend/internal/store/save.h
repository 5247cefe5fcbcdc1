#pragma once

// Saving a request body as a file: the body is streamed to a temporary file
// beside the target as it arrives, and takes the target's place only once
// all of it came and was flushed, and only if the request's precondition
// holds of the target as it stands then (Replacement, Commit). Shared by
// every route that writes files, so that they keep documents whole in the
// same way and refuse the same bodies.

#include <cstddef>
#include <string>

#include "backend/internal/store/precondition.h"
#include "backend/platform/base/error.h"
#include "backend/platform/http/http.h"

namespace scribbet::store {

// The largest request body a save accepts (decoded bytes of a chunked body
// count); a larger one is a body error, and its connection is closed.
inline constexpr size_t kMaxBodyBytes = 32 * 1024 * 1024;
// The most memory a save holds for its body, whatever the body's size.
inline constexpr size_t kSaveBufferBytes = 256 * 1024;
// What a busy answer (SaveOutcome::Kind::kBusy) sends in Retry-After.
inline constexpr int kRetryAfterSeconds = 1;

struct SaveOutcome {
  enum class Kind {
    kCreated,     // the file did not exist and now holds the body
    kReplaced,    // the file existed and now holds the body
    kBodyError,   // the body could not be read to its end, or was too large
    kWriteError,  // the body came whole, but the file could not be written
    kBusy,        // no memory for the body, or the document stayed locked
    kFailed,      // the precondition did not hold: nothing written
    kTaken,       // "If-None-Match: *" and the name is taken: nothing written
  };
  Kind kind = Kind::kCreated;
  // For the failures: the body's cause ("unexpected EOF", "request body too
  // large"), the file's ("open data/a.md: no such file or directory"), or
  // why the save was refused.
  base::Error cause;
  // For kCreated and kReplaced: the entity tag of the bytes saved.
  std::string tag;
  // Whether the body was left unread (wholly or in part), so that the
  // connection must close after the answer.
  bool bodyUnread = false;

  bool Ok() const { return kind == Kind::kCreated || kind == Kind::kReplaced; }
};

// Saves the body of r as the file at path (a document path: failures name
// it), reading at most limit bytes of body, if precondition holds.
//  - The body is read first and decides first: a body that fails, or holds
//    more than limit bytes (announced or as it arrives), is kBodyError, and
//    nothing is left behind, even when the file could not be written either.
//    Reading stops at the failure, so the rest of the request is unread:
//    the answer should close the connection.
//  - A failure to write is kept while the rest of the body is read and
//    dropped, then reported as kWriteError; the target is untouched.
//  - Memory for the body is reserved in r.budget only while it holds body
//    bytes: from when they arrive until they are written out, at most
//    kSaveBufferBytes (a burst that fills one piece lets the next be
//    larger). A save waiting for a slow client holds none. When the budget
//    cannot spare the first piece no byte is read; when it refuses a later
//    one the save stops there; both are kBusy (close the connection and
//    send Retry-After).
//  - "If-None-Match: *" with the name taken already is kTaken before any of
//    the body is read. Every other precondition is judged once the body is
//    whole, against the target as it stands under its lock (Commit).
// File work runs on the blocking pool.
http::Awaitable<SaveOutcome> SaveBody(std::string path, http::Request& r,
                                      size_t limit,
                                      Precondition precondition = {});

}  // namespace scribbet::store
