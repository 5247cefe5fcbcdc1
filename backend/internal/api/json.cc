/*
 * Escapes raw bytes for use inside a JSON string and wraps a message as a one-field error object.
 * The escaper walks the input once, taking ASCII bytes singly and passing the rest to the UTF-8
 * decoder, whose returned length says how far to advance. Malformed input is not an error: its
 * bytes turn into replacement characters, so the output stays valid JSON.
 */
#include "backend/internal/api/json.h"

#include <cstdint>

namespace scribbet::api {

namespace {

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when the bytes
// there are not one: overlong forms, surrogates and values past U+10FFFF are
// invalid. *cp receives the code point.
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](size_t k) {
    return i + k < s.size() && (b(k) & 0xc0) == 0x80;
  };
  unsigned char c = b(0);
  // 0xc0 and 0xc1 could start only overlong forms, so the range begins at 0xc2. C3 A9 gives 0x03
  // << 6 | 0x29 = 0xE9.
  if (c >= 0xc2 && c <= 0xdf && cont(1)) {
    *cp = (uint32_t{c} & 0x1f) << 6 | (b(1) & 0x3f);
    return 2;
  }
  if (c >= 0xe0 && c <= 0xef && cont(1) && cont(2)) {
    uint32_t v = (uint32_t{c} & 0x0f) << 12 | (uint32_t{b(1)} & 0x3f) << 6 |
                 (b(2) & 0x3f);
    if (v < 0x800 || (v >= 0xd800 && v <= 0xdfff)) return 0;
    *cp = v;
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4 && cont(1) && cont(2) && cont(3)) {
    uint32_t v = (uint32_t{c} & 0x07) << 18 | (uint32_t{b(1)} & 0x3f) << 12 |
                 (uint32_t{b(2)} & 0x3f) << 6 | (b(3) & 0x3f);
    if (v < 0x10000 || v > 0x10ffff) return 0;
    *cp = v;
    return 4;
  }
  return 0;
}

}  // namespace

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
    uint32_t cp = 0;
    size_t n = DecodeUTF8(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
}

std::string ErrorBody(std::string_view message) {
  std::string out;
  // The wrapper takes 13 bytes; escapes can still make the string grow past this.
  out.reserve(message.size() + 14);
  out += "{\"error\":\"";
  AppendJSONString(out, message);
  out += "\"}\n";
  return out;
}

}  // namespace scribbet::api
