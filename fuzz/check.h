#pragma once

// FUZZ_CHECK(cond): a failed invariant aborts with the condition and place,
// which libFuzzer reports as a crash and saves the input for.

#include <cstdio>
#include <cstdlib>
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

// Go's UTF-8 decoding, written independently of the code under test: the
// length of the sequence at the start of s, or 1 for a byte that does not
// begin a valid one (overlong forms and surrogates included). rune gets the
// code point, or U+FFFD for an invalid byte.
inline size_t DecodeUtf8(std::string_view s, char32_t* rune) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  unsigned c = b(0);
  if (c < 0x80) return *rune = c, 1;
  if (c >= 0xC2 && c <= 0xDF && cont(1))
    return *rune = ((c & 0x1F) << 6) | (b(1) & 0x3F), 2;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2))
      return *rune = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F),
             3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2) && cont(3))
      return *rune = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                     ((b(2) & 0x3F) << 6) | (b(3) & 0x3F),
             4;
  }
  return *rune = 0xFFFD, 1;
}

}  // namespace scribbet::fuzz
