/*
 * Finds one field of a form body by stepping from "&" to "&", and decodes a value only once its
 * name has matched. Names are decoded before they are compared, so "pass%77ord=p" answers to
 * "password".
 */
#include "backend/internal/auth/form.h"

#include "backend/platform/base/text/ascii.h"

namespace scribbet::auth {

namespace {

std::string Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
      continue;
    }
    // The bound keeps both digits inside s: for "%3d" at i = 0, i + 2 is 2, below the size 3. A
    // "%" with fewer than two characters after it is kept as itself.
    if (c == '%' && i + 2 < s.size()) {
      const int hi = base::text::HexDigitValue(s[i + 1]);
      const int lo = base::text::HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace

std::optional<std::string> FormValue(std::string_view body,
                                     std::string_view key) {
  while (!body.empty()) {
    const size_t amp = body.find('&');
    std::string_view field = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view()
                                         : body.substr(amp + 1);
    if (field.empty()) continue;
    const size_t eq = field.find('=');
    std::string_view name = field.substr(0, eq);
    std::string_view value = eq == std::string_view::npos
                                 ? std::string_view()
                                 : field.substr(eq + 1);
    if (Decode(name) == key) return Decode(value);
  }
  return std::nullopt;
}

}  // namespace scribbet::auth
