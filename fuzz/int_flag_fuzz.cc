// The converters behind integer and boolean flags against a model of the
// rules they follow (Go's strconv.ParseInt with base 0 and ParseBool): the
// same value or the same error text for every input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/platform/cli/convert.h"
#include "backend/platform/cli/quote.h"
#include "fuzz/check.h"

namespace cli = scribbet::cli;
using scribbet::fuzz::AsText;

namespace {

enum class Outcome { kOk, kSyntax, kRange };
struct Parsed {
  Outcome outcome;
  int64_t value = 0;
};

char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores only between digits, or after a base prefix.
bool UnderscoresOk(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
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

Parsed ModelParseUint(std::string_view s) {
  if (s.empty()) return {Outcome::kSyntax};
  std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  const uint64_t cutoff = UINT64_MAX / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return {Outcome::kSyntax};
    }
    if (d >= base) return {Outcome::kSyntax};
    if (n >= cutoff) return {Outcome::kRange};
    n *= base;
    uint64_t n1 = n + d;
    if (n1 < n) return {Outcome::kRange};
    n = n1;
  }
  if (underscores && !UnderscoresOk(s0)) return {Outcome::kSyntax};
  return {Outcome::kOk,
          static_cast<int64_t>(n)};  // bits kept; read as unsigned
}

Parsed ModelParseInt(std::string_view s) {
  if (s.empty()) return {Outcome::kSyntax};
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  Parsed u = ModelParseUint(s);
  if (u.outcome == Outcome::kSyntax) return u;
  if (u.outcome == Outcome::kRange) return {Outcome::kRange};
  uint64_t un = static_cast<uint64_t>(u.value);
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) return {Outcome::kRange};
  if (neg && un > cutoff) return {Outcome::kRange};
  return {Outcome::kOk,
          neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un)};
}

std::string ErrorText(std::string_view func, std::string_view s, Outcome o) {
  return "strconv." + std::string(func) + ": parsing " + cli::Quote(s) +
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
