#pragma once

// The system's one levelled, line-oriented logger. Every line goes to one
// file descriptor (standard output) in a plain key=value form, or in a
// coloured form when that descriptor is a terminal.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "backend/platform/base/error.h"

namespace scribbet::logger {

enum class Level : uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// One argument of a formatted call: text for %s, an integer for %d, an error
// for %v. A text or error argument refers to its caller's bytes, so an Arg
// lives no longer than the call it is made for.
class Arg {
 public:
  // kNilError is an Error that holds no error; %v writes it as "<nil>".
  enum class Kind { kText, kInt, kError, kNilError };
  Arg(std::string_view s) : kind_(Kind::kText), text_(s) {}    // NOLINT
  Arg(const std::string& s) : kind_(Kind::kText), text_(s) {}  // NOLINT
  Arg(const char* s)                                           // NOLINT
      : kind_(Kind::kText),
        text_(s ? std::string_view(s) : std::string_view()) {}
  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  Arg(I i) : kind_(Kind::kInt), int_(static_cast<int64_t>(i)) {}  // NOLINT
  Arg(const base::Error& e)                                       // NOLINT
      : kind_(e ? Kind::kError : Kind::kNilError), text_(e.Message()) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t integer() const { return int_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t int_ = 0;
};

// Safe to use from any thread. A call that passes the threshold returns once
// its whole line is written, or, when the write fails, once the failure is
// reported on standard error and the line dropped; lines never mix. The
// plain or coloured form is chosen by a terminal test of fd at the first
// line and kept.
//
// A thread that runs many short tasks in turns (an event loop) may hold its
// lines instead, so that a turn's lines go out in one write: after
// HoldLines() on it, its info, debug and trace lines (but a logger's first
// line) wait in the thread's buffer until FlushHeldLines() on it (at the
// end of each turn), until they fill the buffer, until a line of another
// level comes (which goes out with them, after them), or until the thread
// ends.
class Logger {
 public:
  // Writes to fd; the system's logger writes to standard output (1).
  explicit Logger(int fd = 1);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Fixed text: the message is text unchanged.
  void Log(Level level, std::string_view text);
  // printf-style with %s, %d and %v (format.h has the rules); faults such
  // as a missing argument are written into the message ("%!d(MISSING)").
  void Logf(Level level, std::string_view format,
            std::initializer_list<Arg> args);

  void Info(std::string_view text) { Log(Level::kInfo, text); }
  void Warn(std::string_view text) { Log(Level::kWarning, text); }
  void Error(std::string_view text) { Log(Level::kError, text); }
  template <class... A>
  void Infof(std::string_view format, const A&... args) {
    if (Enabled(Level::kInfo)) Logf(Level::kInfo, format, {Arg(args)...});
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) {
    if (Enabled(Level::kWarning)) Logf(Level::kWarning, format, {Arg(args)...});
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) {
    if (Enabled(Level::kError)) Logf(Level::kError, format, {Arg(args)...});
  }

  bool Enabled(Level level) const {
    return static_cast<uint32_t>(level) <=
           threshold_.load(std::memory_order_relaxed);
  }
  void SetLevel(Level level) {
    threshold_.store(static_cast<uint32_t>(level), std::memory_order_relaxed);
  }

  // The calling thread holds its lines from now on (above).
  static void HoldLines();
  // Writes what the calling thread holds.
  static void FlushHeldLines();

  struct State;  // defined where it is used

 private:
  std::atomic<uint32_t> threshold_{static_cast<uint32_t>(Level::kInfo)};
  // Shared with the threads that hold lines for it, until they flush.
  std::shared_ptr<State> state_;
};

// The system's logger: standard output, threshold info, colours decided by
// the terminal test at the first line. Cannot fail.
std::unique_ptr<Logger> NewLogger();

}  // namespace scribbet::logger
