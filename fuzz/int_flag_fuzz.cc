// The converters behind integer and boolean flags against the rules they
// state in convert.h, worked out by another method: the integer digit by
// digit in 128 bits, the base from an explicit list of prefixes, the
// underscores by splitting the digits on them. The same value, or the same
// error text, for every input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/base/text/quote.h"
#include "backend/platform/cli/convert.h"
#include "fuzz/check.h"

namespace cli = scribbet::cli;
using scribbet::fuzz::AsText;

namespace {

// 128-bit integers: a GCC and Clang extension, named so that -Wpedantic
// lets them be.
__extension__ typedef unsigned __int128 Uint128;
__extension__ typedef __int128 Int128;

enum class Outcome { kOk, kSyntax, kRange };
struct Parsed {
  Outcome outcome;
  int64_t value = 0;
};

// The value of c as a digit: 0-9, then a-z and A-Z from 10 on; 99 for any
// other byte. A digit is valid in a base when its value is below it.
unsigned DigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A') + 10;
  return 99;
}

struct Prefix {
  std::string_view text;
  unsigned base;
};
constexpr Prefix kPrefixes[] = {{"0x", 16}, {"0X", 16}, {"0b", 2},
                                {"0B", 2},  {"0o", 8},  {"0O", 8}};

// Underscores stand alone, each between two digits, or after an explicit
// prefix and before a digit: split on them, no piece but the first after a
// prefix may be empty.
bool UnderscoresFit(std::string_view digits, bool prefixed) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= digits.size(); ++i) {
    if (i == digits.size() || digits[i] == '_') {
      pieces.push_back(digits.substr(start, i - start));
      start = i + 1;
    }
  }
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (pieces[k].empty() && !(k == 0 && prefixed)) return false;
  }
  return true;
}

Parsed ModelParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {Outcome::kSyntax};
  // An explicit prefix needs a digit after it; a leading "0" alone means
  // octal, and as a digit of value 0 it changes nothing.
  unsigned base = s[0] == '0' ? 8 : 10;
  bool prefixed = false;
  for (const Prefix& p : kPrefixes) {
    if (s.size() > p.text.size() && s.starts_with(p.text)) {
      base = p.base;
      prefixed = true;
      s.remove_prefix(p.text.size());
      break;
    }
  }
  // Digits are taken in order; the first that is no digit of the base, or
  // the first that takes the magnitude past 2^64 - 1, decides.
  Uint128 magnitude = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    const unsigned d = DigitValue(c);
    if (d >= base) return {Outcome::kSyntax};
    magnitude = magnitude * base + d;
    if (magnitude > UINT64_MAX) return {Outcome::kRange};
  }
  if (underscores && !UnderscoresFit(s, prefixed)) return {Outcome::kSyntax};
  const Uint128 limit = (Uint128{1} << 63) - (negative ? 0 : 1);
  if (magnitude > limit) return {Outcome::kRange};
  const Int128 value = negative ? -static_cast<Int128>(magnitude)
                                : static_cast<Int128>(magnitude);
  return {Outcome::kOk, static_cast<int64_t>(value)};
}

std::string ErrorText(std::string_view func, std::string_view s, Outcome o) {
  return "strconv." + std::string(func) + ": parsing " +
         scribbet::base::text::Quote(s) +
         (o == Outcome::kRange ? ": value out of range" : ": invalid syntax");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s = AsText(data, size);

  Parsed want = ModelParseInt(s);
  auto got = cli::ParseInt(s);
  if (want.outcome == Outcome::kOk) {
    FUZZ_CHECK(got.Ok() && got.Value() == want.value);
  } else {
    FUZZ_CHECK(!got.Ok());
    FUZZ_CHECK(got.Err().Message() == ErrorText("ParseInt", s, want.outcome));
  }

  static constexpr std::string_view kTrue[] = {"1",    "t",    "T",
                                               "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0",     "f",     "F",
                                                "FALSE", "false", "False"};
  bool isTrue = false, isFalse = false;
  for (auto t : kTrue) isTrue |= s == t;
  for (auto f : kFalse) isFalse |= s == f;
  auto b = cli::ParseBool(s);
  if (isTrue || isFalse) {
    FUZZ_CHECK(b.Ok() && b.Value() == isTrue);
  } else {
    FUZZ_CHECK(!b.Ok() && b.Err().Message() ==
                              ErrorText("ParseBool", s, Outcome::kSyntax));
  }
  return 0;
}
