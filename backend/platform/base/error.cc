#include "backend/platform/base/error.h"

#include <cstring>

#include "backend/platform/base/text/ascii.h"

namespace scribbet::base {

std::string ErrnoDescription(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return text::ToLower(strerror_r(err, buf, sizeof buf));
}

Error Error::FromErrno(int err) {
  Error e(ErrnoDescription(err));
  e.errno_ = err;
  return e;
}

Error Error::PathError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 32);
  msg.append(op).append(" ").append(path).append(": ").append(
      ErrnoDescription(err));
  Error e(std::move(msg));
  e.errno_ = err;
  return e;
}

}  // namespace scribbet::base
