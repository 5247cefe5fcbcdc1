#include "backend/platform/base/text/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace scribbet::base::text {
namespace {

TEST(QuoteTest, EscapesWhatIsNotPrintable) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"./data", R"("./data")"},
      {"say \"hi\" \\ bye, it's", R"("say \"hi\" \\ bye, it's")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 e\xcc\x81",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 e\xcc\x81\""},
      // Invalid UTF-8: a stray continuation byte, a truncated sequence, an
      // overlong "/", a surrogate, a code point above U+10FFFF.
      {"\x80", R"("\x80")"},
      {"\xc3", R"("\xc3")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Not printable: a C1 control, no-break space, soft hyphen, line
      // separator, zero-width space, private use in and beyond the BMP, a
      // noncharacter, a tag.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\x8b\xee\x80\x80\xef\xbf\xbe", R"("\u200b\ue000\ufffe")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      // U+FFFD written out is a valid, printable character.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << testing::PrintToString(c.in);
  }
}

TEST(QuoteTest, QuoteRuneUsesSingleQuotes) {
  const struct {
    char32_t in;
    std::string_view want;
  } cases[] = {
      {U'p', "'p'"},
      {U'\'', R"('\'')"},
      {U'"', R"('"')"},
      {U'\\', R"('\\')"},
      {U'\n', R"('\n')"},
      {0, R"('\x00')"},
      {0x01, R"('\x01')"},
      {0xe9, "'\xc3\xa9'"},
      {0xa0, R"('\u00a0')"},
      {0xf0000, R"('\U000f0000')"},
      // No scalar value: U+FFFD.
      {0xd800, "'\xef\xbf\xbd'"},
      {0x110000, "'\xef\xbf\xbd'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteRune(c.in), c.want) << static_cast<uint32_t>(c.in);
  }
}

// Only the quote in use and the backslash take a backslash.
TEST(QuoteTest, TheQuoteCharacterIsEscaped) {
  std::string dq, sq;
  AppendEscaped(dq, R"(it's "x" \)", '"');
  AppendEscaped(sq, R"(it's "x" \)", '\'');
  EXPECT_EQ(dq, R"(it's \"x\" \\)");
  EXPECT_EQ(sq, R"(it\'s "x" \\)");
}

// Plain runs are scanned many bytes at a time: a byte to escape must be
// found at every position of every window, and in the overlapping tail.
TEST(QuoteTest, EscapeFoundAtEveryPosition) {
  const struct {
    char quote;
    std::string_view special, written;
  } cases[] = {
      {'"', "\"", "\\\""},          {'"', "'", "'"},
      {'\'', "'", "\\'"},           {'\'', "\"", "\""},
      {'"', "\\", "\\\\"},          {'"', "\n", "\\n"},
      {'"', "\x1f", "\\x1f"},       {'"', "\x7f", "\\x7f"},
      {'"', "\x80", "\\x80"},       {'"', "\xc3\xa9", "\xc3\xa9"},
      {'"', "\xc2\xa0", "\\u00a0"},
  };
  for (const auto& c : cases) {
    for (size_t n = 1; n <= 40; ++n) {
      for (size_t at = 0; at < n; ++at) {
        const std::string in = std::string(at, 'a') + std::string(c.special) +
                               std::string(n - at - 1, 'a');
        const std::string want = std::string(at, 'a') + std::string(c.written) +
                                 std::string(n - at - 1, 'a');
        std::string out;
        AppendEscaped(out, in, c.quote);
        ASSERT_EQ(out, want) << testing::PrintToString(c.special) << ", length "
                             << n << ", at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace scribbet::base::text
