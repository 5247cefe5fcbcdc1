#include "backend/platform/cli/convert.h"

#include <limits>
#include <string>

#include "backend/platform/base/text/ascii.h"
#include "backend/platform/base/text/quote.h"

namespace scribbet::cli {
namespace {

constexpr std::string_view kSyntaxText = "invalid syntax";
constexpr std::string_view kRangeText = "value out of range";

// Of kind kInvalid for a syntax error, kTooLarge for a value out of range.
base::Error NumError(std::string_view func, std::string_view s,
                     std::string_view what) {
  return base::Error(what == kRangeText ? base::ErrorKind::kTooLarge
                                        : base::ErrorKind::kInvalid,
                     "strconv." + std::string(func) + ": parsing " +
                         base::text::Quote(s) + ": " + std::string(what));
}

using base::text::ToLower;

// Underscores only between digits, or between a base prefix and a digit.
// s carries no sign.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (ToLower(s[1]) == 'b' || ToLower(s[1]) == 'o' || ToLower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = ToLower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') ||
        (hex && ToLower(c) >= 'a' && ToLower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class Failure { kNone, kSyntax, kRange };

// The magnitude of an unsigned number with an optional base prefix.
// Overflow is reported as soon as it happens, before the rest of the text
// is checked.
Failure ParseMagnitude(std::string_view s, uint64_t& n) {
  n = 0;
  if (s.empty()) return Failure::kSyntax;
  const std::string_view all = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && ToLower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && ToLower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && ToLower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t cutoff = kMax / base + 1;  // n * base overflows from here
  bool underscores = false;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (ToLower(c) >= 'a' && ToLower(c) <= 'z') {
      d = static_cast<unsigned>(ToLower(c) - 'a') + 10;
    } else {
      return Failure::kSyntax;
    }
    if (d >= base) return Failure::kSyntax;
    if (n >= cutoff) return Failure::kRange;
    n *= base;
    const uint64_t next = n + d;
    if (next < n) return Failure::kRange;
    n = next;
  }
  if (underscores && !UnderscoresOk(all)) return Failure::kSyntax;
  return Failure::kNone;
}

}  // namespace

base::Result<int64_t> ParseInt(std::string_view s) {
  constexpr std::string_view kFunc = "ParseInt";
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t magnitude;
  switch (ParseMagnitude(digits, magnitude)) {
    case Failure::kSyntax:
      return NumError(kFunc, s, kSyntaxText);
    case Failure::kRange:
      return NumError(kFunc, s, kRangeText);
    case Failure::kNone:
      break;
  }
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (negative) {
    if (magnitude > kLimit) return NumError(kFunc, s, kRangeText);
    // Two's complement negation also maps 2^63 onto the minimum.
    return static_cast<int64_t>(~magnitude + 1);
  }
  if (magnitude >= kLimit) return NumError(kFunc, s, kRangeText);
  return static_cast<int64_t>(magnitude);
}

base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" ||
      s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
      s == "False") {
    return false;
  }
  return NumError("ParseBool", s, kSyntaxText);
}

}  // namespace scribbet::cli
