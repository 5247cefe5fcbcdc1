/*
 * Stands in for a connection in handler tests: file and snapshot contents are read with blocking
 * calls and appended to a string, and a fixed text is handed out in pieces. Both senders first fix
 * the headers with status 200 if none was written. No coroutine here suspends.
 */
#include "backend/platform/http/recorder.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace scribbet::http {

Awaitable<base::Error> ResponseRecorder::SendFile(int fd, int64_t offset,
                                                  int64_t count) {
  if (!WroteHeader()) WriteHeader(200);
  std::string buf(static_cast<size_t>(std::max<int64_t>(count, 0)), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got,
                        static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0) co_return base::Error::FromErrno(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A file that ends before count bytes gives a shorter body, not an error.
  buf.resize(got);
  body.append(buf);
  co_return base::Error();
}

Awaitable<base::Error> ResponseRecorder::SendSnapshot(FileSnapshot& snapshot) {
  if (!WroteHeader()) WriteHeader(200);
  ++writes;
  char buf[4096];
  while (snapshot.Size() > 0) {
    ssize_t n = ::read(snapshot.Fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file while the snapshot still claims bytes is reported as EPIPE; what was read before
    // stays in body.
    if (n <= 0) co_return base::Error::FromErrno(n < 0 ? errno : EPIPE);
    body.append(buf, static_cast<size_t>(n));
    snapshot.Consumed(n);
  }
  co_return base::Error();
}

Awaitable<ReadResult> StringBody::Read(std::span<char> buf) {
  if (pos_ == data_.size()) {
    ReadResult r;
    r.err = err_;
    co_return r;
  }
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  co_return ReadResult{n, {}};
}

}  // namespace scribbet::http
