#include "backend/platform/base/text/utf8.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <string>

namespace scribbet::base::text {
namespace {

TEST(Utf8Test, DecodeRune) {
  const struct {
    std::string_view in;
    char32_t value;
    size_t size;
    bool valid;
  } cases[] = {
      {"", kReplacement, 0, false},
      {"a", U'a', 1, true},
      {std::string_view("\0", 1), 0, 1, true},
      {"\x7f", 0x7f, 1, true},
      // The first and last code point of each length.
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      // Around the surrogates.
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xED\xA0\x80", kReplacement, 1, false},
      {"\xED\xBF\xBF", kReplacement, 1, false},
      // Overlong forms.
      {"\xC0\x80", kReplacement, 1, false},
      {"\xC1\xBF", kReplacement, 1, false},
      {"\xE0\x9F\xBF", kReplacement, 1, false},
      {"\xF0\x8F\xBF\xBF", kReplacement, 1, false},
      // Past U+10FFFF, and bytes that never lead.
      {"\xF4\x90\x80\x80", kReplacement, 1, false},
      {"\xF5\x80\x80\x80", kReplacement, 1, false},
      {"\xFF", kReplacement, 1, false},
      {"\x80", kReplacement, 1, false},
      // Truncated or broken sequences: only the first byte is taken.
      {"\xE2\x82", kReplacement, 1, false},
      {"\xE2\x82z", kReplacement, 1, false},
      {"\xF0\x9F\x98", kReplacement, 1, false},
      {"\xF0\x9F\x98\xC0", kReplacement, 1, false},
      // Only the first character.
      {"\xC3\xA9t\xC3\xA9", 0xE9, 2, true},
      // U+FFFD written out is valid.
      {"\xEF\xBF\xBD", kReplacement, 3, true},
  };
  for (const auto& c : cases) {
    const Rune r = DecodeRune(c.in);
    EXPECT_EQ(r.value, c.value) << testing::PrintToString(c.in);
    EXPECT_EQ(r.size, c.size) << testing::PrintToString(c.in);
    EXPECT_EQ(r.valid, c.valid) << testing::PrintToString(c.in);
  }
}

// Whether DecodeRune and utf8proc's decoder, a separate implementation of
// the same rules, agree on the n bytes at b.
bool AgreesWithUtf8proc(const unsigned char* b, size_t n) {
  utf8proc_int32_t cp;
  const auto len = utf8proc_iterate(b, static_cast<utf8proc_ssize_t>(n), &cp);
  const Rune r = DecodeRune({reinterpret_cast<const char*>(b), n});
  if (len <= 0) return !r.valid && r.size == 1;
  return r.valid && r.size == static_cast<size_t>(len) &&
         r.value == static_cast<char32_t>(cp);
}

// Every sequence of up to three bytes, and every four-byte sequence with a
// possible lead byte whose last byte is at or next to a boundary of the
// continuation range.
TEST(Utf8Test, AgreesWithUtf8proc) {
  unsigned char b[4];
  auto shown = [&](size_t n) {
    return testing::PrintToString(
        std::string(reinterpret_cast<const char*>(b), n));
  };
  for (int x = 0; x < 256; ++x) {
    b[0] = static_cast<unsigned char>(x);
    ASSERT_TRUE(AgreesWithUtf8proc(b, 1)) << shown(1);
    for (int y = 0; y < 256; ++y) {
      b[1] = static_cast<unsigned char>(y);
      ASSERT_TRUE(AgreesWithUtf8proc(b, 2)) << shown(2);
      for (int z = 0; z < 256; ++z) {
        b[2] = static_cast<unsigned char>(z);
        ASSERT_TRUE(AgreesWithUtf8proc(b, 3)) << shown(3);
        if (x < 0xF0 || x > 0xF7) continue;
        for (int w : {0x00, 0x7F, 0x80, 0xBF, 0xC0, 0xFF}) {
          b[3] = static_cast<unsigned char>(w);
          ASSERT_TRUE(AgreesWithUtf8proc(b, 4)) << shown(4);
        }
      }
    }
  }
}

TEST(Utf8Test, AppendRuneIsDecodedBack) {
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    if (!IsScalarValue(r)) continue;
    std::string s;
    AppendRune(s, r);
    utf8proc_uint8_t want[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), want);
    ASSERT_EQ(s, std::string_view(reinterpret_cast<const char*>(want),
                                  static_cast<size_t>(n)))
        << static_cast<uint32_t>(r);
    const Rune back = DecodeRune(s);
    ASSERT_TRUE(back.valid && back.value == r && back.size == s.size());
  }
  EXPECT_FALSE(IsScalarValue(0xD800));
  EXPECT_FALSE(IsScalarValue(0xDFFF));
  EXPECT_FALSE(IsScalarValue(0x110000));
}

TEST(Utf8Test, CountAndValidity) {
  const struct {
    std::string_view in;
    size_t count;
    bool valid;
  } cases[] = {
      {"", 0, true},
      {"plain ascii text longer than eight bytes", 40, true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", 8, true},
      // Every invalid byte is one character.
      {"\xFF\xFE", 2, false},
      {"abcdefgh\xE2\x82", 10, false},
      {"abcdefghijklmno\xC3\xA9", 16, true},
      {"\xED\xA0\x80", 3, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuneCount(c.in), c.count) << testing::PrintToString(c.in);
    EXPECT_EQ(ValidUtf8(c.in), c.valid) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace scribbet::base::text
