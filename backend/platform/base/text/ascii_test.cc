/*
 * Checks the per-byte helpers against all 256 byte values, and the string helpers with chosen
 * cases.
 */
#include "backend/platform/base/text/ascii.h"

#include <gtest/gtest.h>

namespace scribbet::base::text {
namespace {

TEST(AsciiTest, OnlyLettersChangeCase) {
  // The counter is an int because a char could not reach 256 to end the loop.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // 'A' is 65 and 'a' is 97, so the distance is 32.
    const char want = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    EXPECT_EQ(ToLower(c), want) << b;
  }
  EXPECT_EQ(ToLower(std::string_view("Content-Type: TEXT/Plain \xC3\x89")),
            "content-type: text/plain \xC3\x89");
}

TEST(AsciiTest, EqualFold) {
  const struct {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Content-Length", "content-LENGTH", true},
      {"chunked", "chunke", false},
      {"a", "b", false},
      // Bytes one bit apart that are no letters: '@' and '`', '[' and '{'.
      {"@", "`", false},
      {"[", "{", false},
      // No folding beyond ASCII.
      {"\xC3\x89", "\xC3\xA9", false},
      {"K", "\xE2\x84\xAA", false},
  };
  // Both orders are tried, as the comparison must be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

TEST(AsciiTest, HexDigitValue) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // Stays -1 unless one of the three separate ranges matches; 'f' gives 10 + 5 = 15.
    int want = -1;
    if (b >= '0' && b <= '9') want = b - '0';
    if (b >= 'a' && b <= 'f') want = 10 + (b - 'a');
    if (b >= 'A' && b <= 'F') want = 10 + (b - 'A');
    EXPECT_EQ(HexDigitValue(c), want) << b;
  }
}

}  // namespace
}  // namespace scribbet::base::text
