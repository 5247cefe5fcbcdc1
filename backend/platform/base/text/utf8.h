#pragma once

// UTF-8 as this program reads it. A valid sequence is one code point in its
// shortest form, neither a surrogate (U+D800 to U+DFFF) nor past U+10FFFF;
// any other byte is one invalid byte standing alone, so that decoding never
// fails and every byte of the input is accounted for once.

#include <cstddef>
#include <string>
#include <string_view>

namespace scribbet::base::text {

// What an invalid byte decodes as.
inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t value;  // the code point; kReplacement for an invalid byte
  size_t size;     // bytes taken: 1 to 4; 1 for an invalid byte, 0 at the end
  bool valid;      // false for an invalid byte and at the end
};

// The code point at the start of s, or the invalid byte there; size 0 when
// s is empty.
Rune DecodeNonAscii(std::string_view s);
inline Rune DecodeRune(std::string_view s) {
  if (!s.empty() && static_cast<unsigned char>(s[0]) < 0x80)
    return {static_cast<char32_t>(s[0]), 1, true};
  return DecodeNonAscii(s);
}

// Characters in s: code points, and each invalid byte as one.
size_t RuneCount(std::string_view s);

// Whether s holds no invalid byte.
bool ValidUtf8(std::string_view s);

// Whether r is a Unicode scalar value: at most U+10FFFF, no surrogate.
constexpr bool IsScalarValue(char32_t r) {
  return r < 0xD800 || (r > 0xDFFF && r <= 0x10FFFF);
}

// Appends the UTF-8 form of r, which must be a scalar value.
void AppendRune(std::string& out, char32_t r);

}  // namespace scribbet::base::text
