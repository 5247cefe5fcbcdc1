#pragma once

// The Date field's value (RFC 9110's IMF-fixdate, "Sun, 06 Nov 1994 08:49:37
// GMT") for the current second, formatted at most once a second. Each
// event-loop thread has its own, in its Worker.

#include <ctime>
#include <string_view>

namespace scribbet::http::internal {

class DateCache {
 public:
  // The date of now; valid until the next call.
  std::string_view Now();

  // The date of the second t, into buf; returns its text.
  static std::string_view Format(std::time_t t, char (&buf)[32]);

 private:
  std::time_t last_ = -1;
  char buf_[32] = {};
  std::string_view text_;
};

}  // namespace scribbet::http::internal
