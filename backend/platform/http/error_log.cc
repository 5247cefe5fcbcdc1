#include "backend/platform/http/error_log.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace scribbet::http {

void LogError(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(2, p, left);
    if (w <= 0) return;  // nowhere left to report to
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace scribbet::http
