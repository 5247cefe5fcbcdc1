/*
 * Compares IsTokenChar with a rule spelled out here for all 256 byte values, then IsToken with a
 * table of accepted and rejected strings.
 */
#include "backend/platform/base/text/token.h"

#include <gtest/gtest.h>

#include <string>

namespace scribbet::base::text {
namespace {

TEST(TokenTest, TcharIsLettersDigitsAndFifteenMarks) {
  const std::string marks = "!#$%&'*+-.^_`|~";
  for (int b = 0; b < 256; ++b) {
    // Bytes 128 to 255 take part as well, negative where char is signed, and none of them may
    // pass.
    const char c = static_cast<char>(b);
    const bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') ||
                       (b >= 'A' && b <= 'Z');
    const bool want = alnum || marks.find(c) != std::string::npos;
    EXPECT_EQ(IsTokenChar(c), want) << b;
  }
}

TEST(TokenTest, Tokens) {
  const struct {
    std::string_view s;
    bool want;
  } cases[] = {
      {"Content-Length", true},
      {"X-Custom_1.v2~", true},
      {"!#$%&'*+-.^_`|~", true},
      {"", false},
      {"Bad Name", false},
      {"a:b", false},
      {"{a}", false},
      {"a\tb", false},
      {"caf\xC3\xA9", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsToken(c.s), c.want) << c.s;
}

}  // namespace
}  // namespace scribbet::base::text
