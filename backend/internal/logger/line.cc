/*
 * Supplies the pieces of a log line around its message. Level lookups share one table, and the
 * time stamp is built from an already converted local time. The message column is filled by
 * character count while its buffer is sized in bytes.
 */
#include "backend/internal/logger/line.h"

#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "backend/platform/base/text/utf8.h"

namespace scribbet::logger {
namespace {

struct LevelInfo {
  std::string_view name;
  std::string_view text;
  int colour;
};

// Indexed by the numeric value of Level, so the order must match that enum.
constexpr std::array<LevelInfo, 7> kLevels{{
    {"panic", "PANI", 31},
    {"fatal", "FATA", 31},
    {"error", "ERRO", 31},
    {"warning", "WARN", 33},
    {"info", "INFO", 36},
    {"debug", "DEBU", 37},
    {"trace", "TRAC", 37},
}};
constexpr LevelInfo kUnknownLevel{"unknown", "UNKN", 37};

const LevelInfo& Info(Level level) {
  // Unsigned, so that a negative number turns large and one comparison covers both ends.
  auto i = static_cast<uint32_t>(level);
  return i < kLevels.size() ? kLevels[i] : kUnknownLevel;
}

}  // namespace

std::string_view LevelName(Level level) { return Info(level).name; }
std::string_view LevelText(Level level) { return Info(level).text; }
int LevelColour(Level level) { return Info(level).colour; }

void AppendTimestamp(std::string& out, const std::tm& local) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                 local.tm_hour, local.tm_min, local.tm_sec);
  long off = local.tm_gmtoff;
  // Division drops the seconds, so offsets from -59 to 59 count as zero.
  if (off / 60 == 0) {
    out.push_back('Z');
    return;
  }
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first; -12600 then splits into 3 hours and 30 minutes.
  if (off < 0) off = -off;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, off / 3600,
                 off % 3600 / 60);
}

char* WritePadded(char* p, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::memcpy(p, message.data(), message.size());
  p += message.size();
  const size_t chars = base::text::RuneCount(message);
  // Guards the unsigned subtraction; a longer message is kept whole.
  if (chars < kMessageWidth) {
    std::memset(p, ' ', kMessageWidth - chars);
    p += kMessageWidth - chars;
  }
  return p;
}

void AppendPadded(std::string& out, std::string_view message) {
  const size_t old = out.size();
  out.resize(old + PaddedMax(message.size()));
  out.resize(
      static_cast<size_t>(WritePadded(out.data() + old, message) - out.data()));
}

}  // namespace scribbet::logger
