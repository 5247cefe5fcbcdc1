#pragma once

// Storing an attachment (a pasted or dropped image): the one place where a
// request body becomes a file of the notes folder.

#include <string>

#include "backend/platform/base/error.h"
#include "backend/platform/http/http.h"

namespace scribbet::files {

struct Stored {
  bool existed = false;  // a file was replaced rather than created
  // Set when the body could not be read to its end or passed the bound;
  // the file was not touched.
  base::Error bodyErr;
  // Set when writing failed; the file keeps its old content whole.
  base::Error writeErr;
};

// Reads the whole body of r, at most the document API's bound, then
// replaces the file at path with it by the document API's atomic replace
// (a temporary file beside it, flushed and renamed over it). No directory
// is created: a missing one fails the write.
http::Awaitable<Stored> StoreAttachment(http::Request& r,
                                        const std::string& path);

}  // namespace scribbet::files
