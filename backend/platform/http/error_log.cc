#include "backend/platform/http/error_log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <ctime>
#include <string>

namespace scribbet::http {

namespace {

constexpr size_t kMaxPieces = 16;
constexpr size_t kMaxWhat = 1024;  // bytes of a failure's text reported
constexpr size_t kMaxFrames = 64;  // frames of a call stack reported
constexpr std::string_view kCut = "...";

}  // namespace

void LogError(std::initializer_list<std::string_view> pieces) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::array<iovec, kMaxPieces + 2> iov;
  size_t count = 0;
  iov[count++] = {stamp, n};
  std::string_view last;
  for (std::string_view p : pieces) {
    if (count == kMaxPieces + 1) break;
    if (p.empty()) continue;
    iov[count++] = {const_cast<char*>(p.data()), p.size()};
    last = p;
  }
  static char kNewline[] = "\n";
  if (last.empty() || last.back() != '\n') iov[count++] = {kNewline, 1};
  // One call writes the line whole; a short write goes on where it stopped.
  iovec* v = iov.data();
  while (count > 0) {
    ssize_t w = ::writev(2, v, static_cast<int>(count));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // nowhere left to report to
    auto left = static_cast<size_t>(w);
    while (count > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
}

void LogError(std::string_view message) { LogError({message}); }

void LogPanic(std::string_view peer, std::string_view what) {
  std::string_view cut;
  if (what.size() > kMaxWhat) {
    what = what.substr(0, kMaxWhat);
    cut = kCut;
  }
  std::string stack;
  try {
    stack = boost::stacktrace::to_string(
        boost::stacktrace::stacktrace(0, kMaxFrames));
  } catch (...) {
    stack.clear();  // the line goes out without it
  }
  LogError({"http: panic serving ", peer, ": ", what, cut, "\n", stack});
}

}  // namespace scribbet::http
