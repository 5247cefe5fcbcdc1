/*
 * Builds a JSON error body in one string: ErrorBody writes the fixed punctuation and
 * AppendJSONString the escaped text between the quotes. ASCII is handled byte by byte, while from
 * 0x80 up a decoder judges the whole sequence.
 */
#include "backend/internal/store/json.h"

#include "backend/platform/base/text/utf8.h"

namespace scribbet::store {

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const base::text::Rune r = base::text::DecodeNonAscii(s.substr(i));
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
}

std::string ErrorBody(std::string_view message, std::string_view detail) {
  std::string out;
  // The fixed parts take 10 + 3 = 13 bytes, so a message without escapes or detail fits without
  // growing.
  out.reserve(message.size() + 14);
  out += "{\"error\":\"";
  AppendJSONString(out, message);
  if (!detail.empty()) {
    out += "\",\"detail\":\"";
    AppendJSONString(out, detail);
  }
  out += "\"}\n";
  return out;
}

}  // namespace scribbet::store
