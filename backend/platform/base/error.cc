/*
 * Turns errno values into Error values with a kind to branch on and a text to show, and ends the
 * process when a failed Result is asked for its value. FromErrno and PathError share the same kind
 * table and description and differ only in the message they build.
 */
#include "backend/platform/base/error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backend/platform/base/fd.h"
#include "backend/platform/base/text/ascii.h"

namespace scribbet::base {

std::string ErrnoDescription(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return text::ToLower(strerror_r(err, buf, sizeof buf));
}

// Several codes may share a kind, and unlisted ones become kOther; the exact code stays available
// through Errno().
ErrorKind Error::KindOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    case EISDIR:
      return ErrorKind::kIsDirectory;
    case ENOSPC:
    case EDQUOT:
      return ErrorKind::kNoSpace;
    case EPIPE:
      return ErrorKind::kBrokenPipe;
    case ECONNRESET:
      return ErrorKind::kReset;
    case ETIMEDOUT:
      return ErrorKind::kTimeout;
    case EFBIG:
    case ENAMETOOLONG:
      return ErrorKind::kTooLarge;
    case EINVAL:
      return ErrorKind::kInvalid;
    default:
      return ErrorKind::kOther;
  }
}

Error Error::FromErrno(int err) {
  Error e(KindOfErrno(err), ErrnoDescription(err));
  // Set separately, because the constructor takes no errno and leaves it 0.
  e.errno_ = err;
  return e;
}

Error Error::PathError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  // The 32 leaves room for the separators and a short description; a longer one just makes the
  // string grow.
  msg.reserve(op.size() + path.size() + 32);
  msg.append(op).append(" ").append(path).append(": ").append(
      ErrnoDescription(err));
  Error e(KindOfErrno(err), std::move(msg));
  e.errno_ = err;
  return e;
}

void ResultWithoutValue(const Error& err) {
  // Straight to the descriptor: nothing here may allocate or throw.
  static constexpr std::string_view kWhat = "fatal: value of a failed result: ";
  // Write failures are dropped on purpose: the process aborts next either way.
  static_cast<void>(WriteAll(2, kWhat));
  static_cast<void>(WriteAll(2, err.Message()));
  static_cast<void>(WriteAll(2, "\n"));
  std::abort();
}

}  // namespace scribbet::base
