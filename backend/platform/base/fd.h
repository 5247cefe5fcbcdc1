#pragma once

// File descriptors: one owner that closes, and writes that finish.

#include <unistd.h>

#include <string_view>

#include "backend/platform/base/error.h"

namespace scribbet::base {

// Owns one descriptor (or none, -1) and closes it when it dies or is reset.
// Move-only: a moved-from UniqueFd holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and takes fd.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// What WriteAll does when a non-blocking descriptor cannot take more now
// (EAGAIN): fail with that error, or wait with poll(2) until it can.
enum class WhenFull { kFail, kWait };

// The rest of WriteAll of bytes, once its first write(2) has returned n.
Error ContinueWrite(int fd, std::string_view bytes, WhenFull whenFull,
                    ssize_t n);

// Writes all of bytes to fd, continuing after partial writes and retrying
// writes interrupted by a signal. Fails with the errno of the write that
// failed, or with "unexpected EOF" when a write took nothing and gave no
// errno; bytes before the failure may have been written.
inline Error WriteAll(int fd, std::string_view bytes,
                      WhenFull whenFull = WhenFull::kFail) {
  if (bytes.empty()) return {};
  // Nearly always the first write takes everything, with nothing to check.
  const ssize_t n = ::write(fd, bytes.data(), bytes.size());
  if (n == static_cast<ssize_t>(bytes.size())) return {};
  return ContinueWrite(fd, bytes, whenFull, n);
}

}  // namespace scribbet::base
