#pragma once

// FUZZ_CHECK(cond): a failed invariant aborts with the condition and place,
// which libFuzzer reports as a crash and saves the input for.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond)                                                      \
  do {                                                                        \
    if (!(cond)) {                                                            \
      std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", #cond, __FILE__, \
                   __LINE__);                                                 \
      std::abort();                                                           \
    }                                                                         \
  } while (0)

namespace scribbet::fuzz {

inline std::string_view AsText(const unsigned char* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The UTF-8 encoding of a Unicode scalar value r, in its one (shortest)
// form.
inline std::string EncodeUtf8(char32_t r) {
  std::string out;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

inline bool IsScalarValue(char32_t r) {
  return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF);
}

// UTF-8 decoding from its definition, written apart from the code under
// test: the first k bytes of s (k from 1 to 4) are one character when they
// are the encoding of a scalar value, that is when they have the bit pattern
// of a k-byte sequence and encoding the value they carry gives them back.
// Returns that k and sets rune, or returns 1 and sets U+FFFD for a byte
// that begins no character. s must not be empty.
inline size_t DecodeUtf8(std::string_view s, char32_t* rune) {
  const auto lead = static_cast<unsigned char>(s[0]);
  for (size_t k = 1; k <= 4 && k <= s.size(); ++k) {
    // k-byte pattern: k leading one bits in the lead byte (none for k = 1,
    // whose top bit is zero), then bytes 10xxxxxx.
    size_t ones = 0;
    while (ones < 8 && (lead & (0x80u >> ones))) ++ones;
    if (ones != (k == 1 ? 0 : k)) continue;
    char32_t v = lead & (0xFFu >> (k == 1 ? 1 : k + 1));
    bool pattern = true;
    for (size_t i = 1; i < k; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      pattern = pattern && (c & 0xC0) == 0x80;
      v = v << 6 | (c & 0x3F);
    }
    if (pattern && IsScalarValue(v) && EncodeUtf8(v) == s.substr(0, k)) {
      *rune = v;
      return k;
    }
  }
  *rune = 0xFFFD;
  return 1;
}

}  // namespace scribbet::fuzz
