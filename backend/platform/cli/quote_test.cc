#include "backend/platform/cli/quote.h"

#include <gtest/gtest.h>

namespace scribbet::cli {
namespace {

TEST(QuoteTest, EscapesLikeGo) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"./data", R"("./data")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Invalid UTF-8: a stray continuation byte, a truncated sequence, an
      // overlong "/", a surrogate, a code point above U+10FFFF.
      {"\x80", R"("\x80")"},
      {"\xc3", R"("\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Not printable: no-break space, soft hyphen, line separator,
      // a private-use character beyond the BMP.
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      // U+FFFD written out is a valid, printable character.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(QuoteTest, QuoteRuneUsesSingleQuotes) {
  EXPECT_EQ(QuoteRune(U'p'), "'p'");
  EXPECT_EQ(QuoteRune(U'\''), R"('\'')");
  EXPECT_EQ(QuoteRune(U'"'), R"('"')");
  EXPECT_EQ(QuoteRune(U'\\'), R"('\\')");
  EXPECT_EQ(QuoteRune(U'\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0x01), R"('\x01')");
  EXPECT_EQ(QuoteRune(U'\u00e9'), "'\xc3\xa9'");
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");
}

}  // namespace
}  // namespace scribbet::cli
