#include "backend/internal/files/query.h"

#include <iterator>

#include "backend/platform/base/text/ascii.h"
#include "backend/platform/base/text/utf8.h"

namespace scribbet::files {

namespace {

// Decodes one component of application/x-www-form-urlencoded text.
base::Result<std::string> Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else {
      // Both digits must lie inside s: for "%4", i + 2 is 2 and the size is 2, so both become -1
      // and the escape fails.
      int hi = i + 2 < s.size() ? base::text::HexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? base::text::HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0)
        return base::Error(base::ErrorKind::kInvalid,
                           "invalid percent escape in query");
      // For %C3 this is 12 << 4 | 3 = 195, a single byte that may be part of a longer character,
      // so UTF-8 is checked on the whole value later.
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    }
  }
  return out;
}

// Calls each(key, value) for the parameters of a query string in order,
// the key decoded (one that cannot be is passed by) and the value as
// received, until each returns false.
template <class Each>
void ForEachParameter(std::string_view raw, Each each) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view param = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view()
                                        : raw.substr(amp + 1);
    size_t eq = param.find('=');
    base::Result<std::string> key = Decode(param.substr(0, eq));
    if (!key.Ok()) continue;
    if (!each(*key, eq == std::string_view::npos ? std::string_view()
                                                 : param.substr(eq + 1)))
      return;
  }
}

// A parameter's value decoded, which must be valid UTF-8.
base::Result<std::string> DecodeValue(std::string_view raw) {
  base::Result<std::string> value = Decode(raw);
  if (value.Ok() && !base::text::ValidUtf8(*value))
    return base::Error(base::ErrorKind::kInvalid, "query is not valid UTF-8");
  return value;
}

}  // namespace

base::Result<std::optional<std::string>> SearchText(std::string_view raw) {
  // Only "q" matters: other parameters, well-formed or not, are passed by.
  std::optional<base::Result<std::string>> found;
  ForEachParameter(raw, [&](const std::string& key, std::string_view value) {
    if (key != "q") return true;
    found.emplace(DecodeValue(value));
    return false;
  });
  if (!found) return std::optional<std::string>();
  if (!found->Ok()) return found->Err();
  return std::optional<std::string>(std::move(**found));
}

base::Result<IndexQuery> IndexQueryOf(std::string_view raw) {
  struct Name {
    std::string_view name;
    IndexQuery::Kind kind;
  };
  constexpr Name kNames[] = {{"links", IndexQuery::Kind::kLinks},
                             {"headings", IndexQuery::Kind::kHeadings},
                             {"tag", IndexQuery::Kind::kTag},
                             {"tags", IndexQuery::Kind::kTags}};
  IndexQuery best;
  size_t rank = std::size(kNames);
  base::Error failed;
  ForEachParameter(raw, [&](const std::string& key, std::string_view value) {
    for (size_t r = 0; r < rank; ++r) {
      if (key != kNames[r].name) continue;
      base::Result<std::string> decoded = DecodeValue(value);
      if (!decoded.Ok()) {
        failed = decoded.Err();
        return false;
      }
      best = {kNames[r].kind, std::move(*decoded)};
      rank = r;
      break;
    }
    return true;
  });
  if (failed) return failed;
  return best;
}

// Characters of a query text that its log line shows.
constexpr size_t kLoggedQueryChars = 200;

std::string LoggedQuery(std::string_view query) {
  size_t chars = 0;
  for (size_t i = 0; i < query.size(); ++i) {
    if ((static_cast<unsigned char>(query[i]) & 0xC0) == 0x80) continue;
    if (chars++ == kLoggedQueryChars)
      return std::string(query.substr(0, i)) + "\u2026";
  }
  return std::string(query);
}

}  // namespace scribbet::files
