#pragma once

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
};

// Error is a value: either no error (the default) or a kind and a message
// that states the cause. Operations return it instead of throwing; callers
// log Message() with %v and branch on Kind().
class Error {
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

// Result carries a value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool Ok() const { return !err_; }
  const Error& Err() const { return err_; }
  T& Value() { return value_; }
  const T& Value() const { return value_; }
  T* operator->() { return &value_; }
  T& operator*() { return value_; }

 private:
  T value_{};
  Error err_;
};

}  // namespace scribbet::base
