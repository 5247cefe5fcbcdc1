#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace scribbet::base {

// Error is a value: either no error (the default) or a message that states
// the cause. Operations return it instead of throwing; callers log Message()
// with %v.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message)
      : message_(std::move(message)), set_(true) {}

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

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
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
