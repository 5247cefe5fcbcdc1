/*
 * Writes diagnostics to standard error, each put together behind a timestamp in a fixed stack
 * buffer. LogPanic bounds the failure's text, turns the recorded throw frames, or its own call
 * stack when there are none, into text and hands the pieces to LogError, which makes the final
 * cut. An exception while the stack is being rendered costs only the stack, not the report.
 */
#include "backend/platform/http/error_log.h"

#include <algorithm>
#include <array>
#include <boost/stacktrace.hpp>
#include <cstring>
#include <ctime>
#include <string>

#include "backend/platform/base/fd.h"
#include "backend/platform/http/throw_trace.h"

namespace scribbet::http {

namespace {

constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxWhat = 1024;  // bytes of a failure's text reported
constexpr std::string_view kCut = "...";

}  // namespace

void LogError(std::initializer_list<std::string_view> pieces) {
  // Assembled on the stack and written with one call, so that the line goes
  // out whole.
  char line[kMaxLine];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  size_t n = std::strftime(line, kMaxLine, "%Y/%m/%d %H:%M:%S ", &tm);
  // Leaves space for the cut mark and the line feed: 65536 - 3 - 1 = 65532 bytes for date and
  // message, so the appends after the loop stay inside line.
  const size_t room = kMaxLine - kCut.size() - 1;
  bool cut = false;
  for (std::string_view p : pieces) {
    size_t take = std::min(p.size(), room - n);
    if (take > 0) std::memcpy(line + n, p.data(), take);
    n += take;
    if (take < p.size()) {
      cut = true;
      break;
    }
  }
  if (cut) {
    std::memcpy(line + n, kCut.data(), kCut.size());
    n += kCut.size();
  }
  // The date has put 20 bytes in, so n - 1 is a valid index even when the pieces are empty.
  if (cut || line[n - 1] != '\n') line[n++] = '\n';
  // Nowhere left to report a failure to.
  (void)base::WriteAll(2, std::string_view(line, n));
}

void LogError(std::string_view message) { LogError({message}); }

void LogPanic(std::string_view peer, std::string_view what,
              const void* thrown) {
  std::string_view cut;
  if (what.size() > kMaxWhat) {
    what = what.substr(0, kMaxWhat);
    cut = kCut;
  }
  std::string stack;
  try {
    std::array<const void*, internal::kThrowFrames> frames;
    size_t n = internal::ThrownFrames(thrown, frames);
    boost::stacktrace::stacktrace trace =
        n > 0 ? boost::stacktrace::stacktrace::from_dump(
                    frames.data(), n * sizeof(const void*))
              : boost::stacktrace::stacktrace(0, internal::kThrowFrames);
    stack = boost::stacktrace::to_string(trace);
  } catch (...) {
    stack.clear();  // the line goes out without it
  }
  LogError({"http: panic serving ", peer, ": ", what, cut, "\n", stack});
}

}  // namespace scribbet::http
