#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace scribbet::base {

// What kind of failure an error is, for callers that act on it. Callers
// branch on the kind, never on the message, which is for people.
enum class ErrorKind {
  kOther,        // any failure no caller tells apart
  kNotFound,     // the name does not exist (ENOENT, ENOTDIR on the way)
  kPermission,   // refused by permissions (EACCES, EPERM)
  kIsDirectory,  // a directory where a file was wanted (EISDIR)
  kNotRegular,   // a FIFO, socket or device where a regular file was wanted
  kNoSpace,      // the device or quota is full (ENOSPC, EDQUOT)
  kBrokenPipe,   // the peer has gone while writing (EPIPE)
  kReset,        // the peer reset the connection (ECONNRESET)
  kEof,          // the stream ended before it should have
  kTimeout,      // a deadline passed
  kTooLarge,     // input past a size bound
  kInvalid,      // input that breaks a syntax rule
  kBusy,         // a resource bound refused the work for now
  kClosed,       // the thing served or asked was shut down on purpose
  kOutOfRange,   // well-formed, but asks for what lies past the end
};

// Error is a value: either no error (the default) or a kind and a message
// that states the cause. Operations return it instead of throwing; callers
// log Message() with %v and branch on Kind(). An error that is dropped
// unread is a warning: a caller that has nothing to do with one says so with
// static_cast<void>.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message)
      : message_(std::move(message)), set_(true) {}
  Error(ErrorKind kind, std::string message)
      : message_(std::move(message)), kind_(kind), set_(true) {}

  // The lower-case system description of an errno value, as in
  // "no such file or directory".
  static Error FromErrno(int err);
  // "<op> <path>: <description of err>", e.g. "open data/a.md: is a directory".
  static Error PathError(std::string_view op, std::string_view path, int err);

  explicit operator bool() const { return set_; }
  bool Ok() const { return !set_; }
  const std::string& Message() const { return message_; }

  // The errno behind a FromErrno/PathError value, 0 otherwise.
  int Errno() const { return errno_; }
  // kOther for no error.
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return set_ && kind_ == kind; }

  // The kind an errno value stands for.
  static ErrorKind KindOfErrno(int err);

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kOther;
  bool set_ = false;
  int errno_ = 0;
};

// The lower-case description of an errno value ("permission denied").
std::string ErrnoDescription(int err);

// Ends the process: Value() of a Result that holds an error is a bug.
[[noreturn]] void ResultWithoutValue(const Error& err);

// Result carries a value or the error that prevented it. T needs no default
// constructor: a failed Result holds no T at all.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  // A Result made from "no error" is a failure all the same, since it has no
  // value to give.
  Result(Error err)  // NOLINT: implicit by design
      : err_(err ? std::move(err)
                 : Error(ErrorKind::kOther, "no value and no error")) {}

  bool Ok() const { return value_.has_value(); }
  // No error when Ok().
  const Error& Err() const { return err_; }
  // The value; only when Ok().
  T& Value() { return checked(); }
  const T& Value() const { return checked(); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  T& operator*() { return checked(); }
  const T& operator*() const { return checked(); }

 private:
  T& checked() {
    if (!value_) ResultWithoutValue(err_);
    return *value_;
  }
  const T& checked() const {
    if (!value_) ResultWithoutValue(err_);
    return *value_;
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace scribbet::base
