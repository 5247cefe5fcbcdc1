#include "backend/internal/files/query.h"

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
      int hi = i + 2 < s.size() ? base::text::HexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? base::text::HexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0)
        return base::Error(base::ErrorKind::kInvalid,
                           "invalid percent escape in query");
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    }
  }
  return out;
}

}  // namespace

base::Result<std::optional<std::string>> SearchText(std::string_view raw) {
  return QueryValue(raw, "q");
}

base::Result<std::optional<std::string>> QueryValue(std::string_view raw,
                                                    std::string_view name) {
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view param = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view()
                                        : raw.substr(amp + 1);
    size_t eq = param.find('=');
    // Only the one named matters: other parameters, well-formed or not,
    // are passed by.
    base::Result<std::string> key = Decode(param.substr(0, eq));
    if (!key.Ok() || *key != name) continue;
    base::Result<std::string> value =
        Decode(eq == std::string_view::npos ? std::string_view()
                                            : param.substr(eq + 1));
    if (!value.Ok()) return value.Err();
    if (!base::text::ValidUtf8(*value))
      return base::Error(base::ErrorKind::kInvalid, "query is not valid UTF-8");
    return std::optional<std::string>(std::move(*value));
  }
  return std::optional<std::string>();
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
