/*
 * Checks the written form of log values in both directions: AppendValue's text is compared with a
 * table, and test::ParseLogValue must turn it back into the original bytes. A second test does the
 * round trip on random byte strings, and the last one makes sure that the parser refuses bad text,
 * since a lenient parser would weaken the other two.
 */
#include "backend/internal/logger/escape.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "backend/platform/base/text/utf8.h"
#include "backend/testing/support.h"

namespace scribbet::logger {
namespace {

struct ValueCase {
  std::string in;
  std::string out;
};

TEST(EscapeTest, ValuesAreBareOrQuotedByTheCharacterRule) {
  const ValueCase cases[] = {
      {"abc", "abc"},
      {"a-b.c_d/e@f^g+hXYZ09", "a-b.c_d/e@f^g+hXYZ09"},
      {"info", "info"},
      {"", ""},
      {"has space", R"("has space")"},
      {"a:b", R"("a:b")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"tab\there\n", R"("tab\there\n")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"e\u0301 \u20ac \u00bd \u00ab \U0001F600",
       "\"e\u0301 \u20ac \u00bd \u00ab \U0001F600\""},
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},  // truncated sequence: each byte alone
      {"\xc0\x80", R"("\xc0\x80")"},    // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      {"a\u00a0b", R"("a\u00a0b")"},                  // no-break space
      {"\u0085", R"("\u0085")"},                      // C1 control
      {"\u200b\ue000\ufffe", R"("\u200b\ue000\ufffe")"},
      {"\U000E0001\U000F0000", R"("\U000e0001\U000f0000")"},
  };
  for (const auto& c : cases) {
    // Text already in the string must survive, as AppendValue resizes it around the new value.
    std::string out = "x=";
    AppendValue(out, c.in);
    EXPECT_EQ(out, "x=" + c.out) << "value: " << c.in;
    auto back = test::ParseLogValue(c.out);
    ASSERT_TRUE(back.has_value()) << c.out;
    EXPECT_EQ(*back, c.in) << c.out;
  }
}

// Every byte string comes back from its written form, and that form is one
// line of printable, valid UTF-8 text.
TEST(EscapeTest, WrittenValuesParseBackToTheirBytes) {
  // Pieces include halves that can join up: "\xc3" followed by "\x80" becomes a valid character,
  // while either one alone must be escaped.
  const std::string pieces[] = {
      "a",      "Z",          "9",          "-",
      " ",      "\"",         "\\",         "\n",
      "\t",     "\x01",       "\x7f",       "\xff",
      "\x80",   "\xc3",       "\xc3\xa9",   "\xe2\x82\xac",
      "\u00a0", "\U0001F600", "\U000E0001", "\xed\xa0\x80"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    // Zero to nine pieces, so the empty value is covered too.
    for (int n = static_cast<int>(rng() % 10); n > 0; --n)
      in += pieces[rng() % std::size(pieces)];
    std::string out;
    AppendValue(out, in);
    auto back = test::ParseLogValue(out);
    ASSERT_TRUE(back.has_value()) << out;
    ASSERT_EQ(*back, in) << out;
    for (unsigned char c : out) ASSERT_TRUE(c >= 0x20 && c != 0x7f) << out;
    ASSERT_TRUE(base::text::ValidUtf8(out)) << out;
  }
}

TEST(EscapeTest, ParseLogValueRejectsMalformedText) {
  for (std::string_view bad :
       {R"("abc)", "a b", R"("\q")", R"("\u12")", R"("\x4")", R"("a"b")",
        R"("\")", R"("\ud800")", R"("\U00110000")"}) {
    EXPECT_FALSE(test::ParseLogValue(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace scribbet::logger
