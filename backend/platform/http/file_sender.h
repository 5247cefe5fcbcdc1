#pragma once

// Sending file bytes without holding them in memory: sendfile(2) from a file,
// splice(2) from a snapshot's pipe, straight to the socket. A peer that is
// gone makes both calls raise SIGPIPE; the signal is kept from the process,
// whose disposition of it is not the engine's business.

#include <cstddef>
#include <cstdint>

#include "backend/platform/base/error.h"
#include "backend/platform/http/conn_io.h"
#include "backend/platform/http/http.h"
#include "backend/platform/http/snapshot.h"

namespace scribbet::http::internal {

struct ReadAtResult {
  size_t n = 0;     // bytes read
  base::Error err;  // the failed read's errno; none when the file ended
};

// Reads count bytes of fd from offset into out, going on after short and
// interrupted reads, until all are read, the file ends (n < count, no error)
// or a read fails.
ReadAtResult ReadAt(int fd, char* out, size_t count, int64_t offset);

// Sends count bytes to io's socket: of the file fd from offset, or, when
// snapshot is given, of its pipe (fd is then the pipe; the snapshot records
// what was taken). Waits while the socket is full, within the write
// timeout. A file that ends early gives "unexpected EOF" (kEof) and breaks
// the connection, whose framing it broke; so does a failed read of the
// file, with its errno.
Awaitable<base::Error> SendFd(ConnIo& io, int fd, int64_t offset, int64_t count,
                              FileSnapshot* snapshot);

}  // namespace scribbet::http::internal
