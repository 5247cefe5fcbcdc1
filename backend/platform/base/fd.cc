#include "backend/platform/base/fd.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace scribbet::base {

void UniqueFd::Reset(int fd) {
  // Not retried on EINTR: Linux has closed the descriptor by then, and a
  // second close could hit one another thread just opened.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error WriteAll(int fd, std::string_view bytes, WhenFull whenFull) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return Error("unexpected EOF");
    const int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && whenFull == WhenFull::kWait) {
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return Error::FromErrno(err);
  }
  return {};
}

}  // namespace scribbet::base
