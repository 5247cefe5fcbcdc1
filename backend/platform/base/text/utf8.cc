#include "backend/platform/base/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace scribbet::base::text {
namespace {

constexpr Rune kInvalid{kReplacement, 1, false};

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

}  // namespace

Rune DecodeNonAscii(std::string_view s) {
  if (s.empty()) return {kReplacement, 0, false};
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  // The lead byte sets the length and the range of the second byte, which
  // rules out overlong forms (after E0 and F0), surrogates (after ED) and
  // values past U+10FFFF (after F4); later bytes are 80 to BF.
  size_t size;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  if (InRange(c0, 0xC2, 0xDF)) {
    size = 2;
    r = c0 & 0x1F;
  } else if (InRange(c0, 0xE0, 0xEF)) {
    size = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (InRange(c0, 0xF0, 0xF4)) {
    size = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (s.size() < size || !InRange(b(1), lo, hi)) return kInvalid;
  for (size_t i = 1; i < size; ++i) {
    if (i > 1 && !InRange(b(i), 0x80, 0xBF)) return kInvalid;
    r = r << 6 | (b(i) & 0x3F);
  }
  return {r, size, true};
}

size_t RuneCount(std::string_view s) {
  size_t count = 0, i = 0;
  // Runs of ASCII eight bytes at a time: each byte is one character.
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    if (w & kHighBits) break;
    count += 8;
  }
  while (i < s.size()) {
    i += DecodeRune(s.substr(i)).size;
    ++count;
  }
  return count;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s.substr(i));
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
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
}

}  // namespace scribbet::base::text
