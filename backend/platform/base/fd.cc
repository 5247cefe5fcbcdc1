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

Error ContinueWrite(int fd, std::string_view bytes, WhenFull whenFull,
                    ssize_t n) {
  for (;;) {
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      if (bytes.empty()) return {};
    } else if (n == 0) {
      return Error("unexpected EOF");
    } else if (const int err = errno; err != EINTR) {
      if ((err != EAGAIN && err != EWOULDBLOCK) ||
          whenFull != WhenFull::kWait) {
        return Error::FromErrno(err);
      }
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR)
        return Error::FromErrno(err);
    }
    n = ::write(fd, bytes.data(), bytes.size());
  }
}

}  // namespace scribbet::base
