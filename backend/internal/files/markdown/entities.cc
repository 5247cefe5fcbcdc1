/*
 * Replaces character references by the characters they stand for. AppendDecoded copies a string
 * and at each "&" lets ReadEntity try to read a reference; where that fails, the text stays as
 * written. Numeric references are computed, named ones looked up in a table that entities.inc
 * fills when this is compiled.
 */
#include "backend/internal/files/markdown/entities.h"

#include <algorithm>
#include <iterator>

#include "backend/platform/base/text/utf8.h"

namespace scribbet::markdown {

namespace {

struct Named {
  std::string_view name;
  std::string_view text;
};

// Must be sorted by name in byte order, the names without "&" and ";", as ReadEntity looks them up
// by binary search.
constexpr Named kNamed[] = {
#include "backend/internal/files/markdown/entities.inc"
};

// The longest name of the table.
constexpr size_t kLongestName = 32;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsAlnum(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

size_t ReadEntity(std::string_view s, std::string& out) {
  if (s.size() < 3 || s[0] != '&') return 0;
  if (s[1] == '#') {
    const bool hex = s[2] == 'x' || s[2] == 'X';
    size_t i = hex ? 3 : 2;
    const size_t first = i;
    // At most 6 hex or 7 decimal digits keep value below 2^24, so it can't overflow. A longer run
    // leaves a digit where ";" must be and is refused.
    const size_t most = hex ? 6 : 7;
    uint32_t value = 0;
    while (i < s.size() && i - first < most && (hex ? IsHex(s[i]) : IsDigit(s[i]))) {
      const char c = s[i];
      const uint32_t digit = IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      value = value * (hex ? 16 : 10) + digit;
      ++i;
    }
    if (i == first || i >= s.size() || s[i] != ';') return 0;
    const char32_t r = value == 0 || !base::text::IsScalarValue(value)
                           ? base::text::kReplacement
                           : static_cast<char32_t>(value);
    base::text::AppendRune(out, r);
    return i + 1;
  }
  size_t i = 1;
  while (i < s.size() && i - 1 < kLongestName && IsAlnum(s[i])) ++i;
  if (i == 1 || i >= s.size() || s[i] != ';') return 0;
  const std::string_view name = s.substr(1, i - 1);
  const Named* end = std::end(kNamed);
  const Named* at = std::lower_bound(
      std::begin(kNamed), end, name,
      [](const Named& n, std::string_view want) { return n.name < want; });
  if (at == end || at->name != name) return 0;
  out += at->text;
  return i + 1;
}

void AppendDecoded(std::string& out, std::string_view s) {
  size_t from = 0;
  for (size_t at = s.find('&'); at != std::string_view::npos;
       at = s.find('&', at)) {
    out.append(s.substr(from, at - from));
    const size_t n = ReadEntity(s.substr(at), out);
    if (n == 0) {
      // A refused "&" is copied alone and the search goes on right behind it: "a&b&amp;" gives
      // "a&b&".
      out += '&';
      ++at;
    } else {
      at += n;
    }
    from = at;
  }
  out.append(s.substr(from));
}

}  // namespace scribbet::markdown
