/*
 * Breaks a second down in UTC and prints it into a caller's buffer, while the cached path reprints
 * into its own buffer when the coarse clock's second changes.
 */
#include "backend/platform/http/date_cache.h"

#include <cstdio>

namespace scribbet::http::internal {

std::string_view DateCache::Format(std::time_t t, char (&buf)[32]) {
  // Fixed English names, indexed from Sunday = 0 and January = 0 as in tm; strftime's would follow
  // the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                        kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                        tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // snprintf returns the length it wanted, which can exceed buf; a four-digit year gives 29.
  size_t len = n > 0 ? static_cast<size_t>(n) : 0;
  return {buf, len < sizeof buf ? len : sizeof buf - 1};
}

std::string_view DateCache::Now() {
  // The coarse clock costs no system call; a second's text is all it needs.
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  // Unequal, not later: a clock set back also reformats.
  if (ts.tv_sec != last_) {
    last_ = ts.tv_sec;
    text_ = Format(ts.tv_sec, buf_);
  }
  return text_;
}

}  // namespace scribbet::http::internal
