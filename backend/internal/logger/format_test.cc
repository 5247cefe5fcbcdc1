#include "backend/internal/logger/format.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdint>
#include <random>

namespace scribbet::logger {
namespace {

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(
        reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

struct ValueCase {
  std::string in;
  std::string out;
};

TEST(FormatTest, ValuesAreBareOrQuotedByTheCharacterRule) {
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
    std::string out = "x=";
    AppendValue(out, c.in);
    EXPECT_EQ(out, "x=" + c.out) << "value: " << c.in;
    auto back = ParseValue(c.out);
    ASSERT_TRUE(back.has_value()) << c.out;
    EXPECT_EQ(*back, c.in) << c.out;
  }
}

// Every byte string comes back from its written form, and that form is one
// line of printable, valid UTF-8 text.
TEST(FormatTest, WrittenValuesParseBackToTheirBytes) {
  const std::string pieces[] = {
      "a",      "Z",          "9",          "-",
      " ",      "\"",         "\\",         "\n",
      "\t",     "\x01",       "\x7f",       "\xff",
      "\x80",   "\xc3",       "\xc3\xa9",   "\xe2\x82\xac",
      "\u00a0", "\U0001F600", "\U000E0001", "\xed\xa0\x80"};
  std::mt19937 rng(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    for (int n = static_cast<int>(rng() % 10); n > 0; --n)
      in += pieces[rng() % std::size(pieces)];
    std::string out;
    AppendValue(out, in);
    auto back = ParseValue(out);
    ASSERT_TRUE(back.has_value()) << out;
    ASSERT_EQ(*back, in) << out;
    for (unsigned char c : out) ASSERT_TRUE(c >= 0x20 && c != 0x7f) << out;
    ASSERT_TRUE(ValidUtf8(out)) << out;
  }
}

// Plain runs are scanned many bytes at a time: an escape must be found at
// every position of every window, and in the overlapping tail.
TEST(FormatTest, EscapeFoundAtEveryPosition) {
  for (char special : {'"', '\n', '\x7f', '\x80'}) {
    std::string escaped = special == '"'      ? "\\\""
                          : special == '\n'   ? "\\n"
                          : special == '\x7f' ? "\\x7f"
                                              : "\\x80";
    for (size_t n = 1; n <= 40; ++n) {
      for (size_t at = 0; at < n; ++at) {
        std::string in(n, 'a');
        in[at] = special;
        std::string want = "\"";
        want.append(at, 'a').append(escaped).append(n - at - 1, 'a');
        want += '"';
        std::string out;
        AppendValue(out, in);
        ASSERT_EQ(out, want) << "length " << n << ", at " << at;
      }
    }
  }
}

TEST(FormatTest, ParseValueRejectsMalformedText) {
  for (std::string_view bad :
       {R"("abc)", "a b", R"("\q")", R"("\u12")", R"("\x4")", R"("a"b")",
        R"("\")", R"("\ud800")", R"("\U00110000")"}) {
    EXPECT_FALSE(ParseValue(bad).has_value()) << bad;
  }
}

TEST(FormatTest, ColouredMessageColumn) {
  const std::string e = "\xc3\xa9";
  const ValueCase cases[] = {
      {"Server starting on 127.0.0.1:8080",
       "Server starting on 127.0.0.1:8080" + std::string(11, ' ')},
      {std::string(44, 'a'), std::string(44, 'a')},
      {std::string(50, 'a'), std::string(50, 'a')},
      {std::string(43, 'a'), std::string(43, 'a') + " "},
      // 40 characters in 42 bytes: filled by 4, not 2.
      {e + e + std::string(38, 'a'),
       e + e + std::string(38, 'a') + std::string(4, ' ')},
      // Each invalid byte is one character.
      {"\xff\xfe", "\xff\xfe" + std::string(42, ' ')},
      // One trailing line feed goes; an inner one and the rest stay raw.
      {"msg\n", "msg" + std::string(41, ' ')},
      {"msg\n\n", "msg\n" + std::string(40, ' ')},
      {"a\"b\\c\td\ne", "a\"b\\c\td\ne" + std::string(35, ' ')},
      {std::string(44, 'a') + "\n", std::string(44, 'a')},
      {"", std::string(44, ' ')},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendPadded(out, c.in);
    EXPECT_EQ(out, c.out) << "message: " << c.in;
  }
}

TEST(FormatTest, TimestampZone) {
  struct Case {
    long offset;
    std::string want;
  } cases[] = {
      {0, "2025-03-04T05:06:07Z"},
      {30,
       "2025-03-04T05:06:07Z"},  // seconds beyond whole minutes are not shown
      {3600, "2025-03-04T05:06:07+01:00"},
      {19800, "2025-03-04T05:06:07+05:30"},
      {-12600, "2025-03-04T05:06:07-03:30"},
      {-28800, "2025-03-04T05:06:07-08:00"},
      {-1800, "2025-03-04T05:06:07-00:30"},
  };
  for (const auto& c : cases) {
    std::tm t{};
    t.tm_year = 125;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 5;
    t.tm_min = 6;
    t.tm_sec = 7;
    t.tm_gmtoff = c.offset;
    std::string out;
    AppendTimestamp(out, t);
    EXPECT_EQ(out, c.want) << "offset " << c.offset;
  }
}

std::string Formatted(std::string_view format,
                      std::initializer_list<Arg> args) {
  std::string out;
  AppendFormatted(out, format, args);
  return out;
}

TEST(FormatTest, Placeholders) {
  const base::Error boom("boom");
  const base::Error none;
  EXPECT_EQ(Formatted("GET request for file: %s", {"notes/a.md"}),
            "GET request for file: notes/a.md");
  EXPECT_EQ(Formatted("Server starting on %s:%d", {"127.0.0.1", 8080}),
            "Server starting on 127.0.0.1:8080");
  EXPECT_EQ(Formatted("Server failed: %v", {boom}), "Server failed: boom");
  EXPECT_EQ(Formatted("%d %d %d", {0, -42, INT64_MIN}),
            "0 -42 -9223372036854775808");
  EXPECT_EQ(Formatted("%v %v %v", {"s", 7, none}), "s 7 <nil>");
  EXPECT_EQ(Formatted("%s", {boom}), "boom");
  EXPECT_EQ(Formatted("100%% sure", {}), "100% sure");
  EXPECT_EQ(Formatted("%5%", {}), "%");
}

// Faults are spelled out in the text, as Go's fmt does, and never crash.
TEST(FormatTest, PlaceholderFaults) {
  const base::Error boom("boom");
  const base::Error none;
  EXPECT_EQ(Formatted("%d and %s", {1}), "1 and %!s(MISSING)");
  EXPECT_EQ(Formatted("%s", {"a", 1, boom, none}),
            "a%!(EXTRA int=1, error=boom, <nil>)");
  EXPECT_EQ(Formatted("plain", {"x"}), "plain%!(EXTRA string=x)");
  EXPECT_EQ(Formatted("%d", {"abc"}), "%!d(string=abc)");
  EXPECT_EQ(Formatted("%s", {5}), "%!s(int=5)");
  EXPECT_EQ(Formatted("%d %s", {boom, none}), "%!d(error=boom) %!s(<nil>)");
  EXPECT_EQ(Formatted("%z %q", {5, "x"}), "%!z(int=5) %!q(string=x)");
  EXPECT_EQ(Formatted("%\xc3\xa9", {1}), "%!\xc3\xa9(int=1)");
  EXPECT_EQ(Formatted("abc%", {}), "abc%!(NOVERB)");
  EXPECT_EQ(Formatted("abc%-0", {}), "abc%!(NOVERB)");
  EXPECT_EQ(Formatted("%9999999d", {1}), "%!(BADWIDTH)1");
  EXPECT_EQ(Formatted("%s", {static_cast<const char*>(nullptr)}), "");
}

// The direct path writes exactly what quoting the formatted message writes,
// or declines.
TEST(FormatTest, FormattedValueMatchesTheTwoStepForm) {
  const base::Error boom("boom");
  const base::Error none;
  struct Case {
    std::string_view format;
    std::initializer_list<Arg> args;
    bool direct;  // expected to take the direct path
  };
  const Case cases[] = {
      {"GET request for file: %s", {"notes/a.md"}, true},
      {"Server starting on %s:%d", {"127.0.0.1", -8080}, true},
      {"Server failed: %v", {boom}, true},
      {"%s/%d", {"plain", 7}, true},  // bare: no quotes at all
      {"%s", {""}, true},
      {"", {}, true},
      {"tab\t%s \"%s\" \\", {"x\x01y", "q\""}, true},
      {"100%%", {}, true},
      {"caf\xc3%s", {"\xa9"}, false},  // one character across two pieces
      {"%s", {"\xc3\xa9"}, false},
      {"%v", {none}, false},
      {"%5d", {1}, false},
      {"%d", {"x"}, false},
      {"%s", {}, false},
      {"x", {1}, false},
      {"x%", {}, false},
  };
  for (const auto& c : cases) {
    std::string message, want;
    AppendFormatted(message, c.format, c.args);
    AppendValue(want, message);
    std::string out(FormattedValueMax(c.format, c.args), '\0');
    char* end = WriteFormattedValue(out.data(), c.format, c.args);
    EXPECT_EQ(end != nullptr, c.direct) << c.format;
    if (end) {
      EXPECT_EQ(std::string(out.data(), end), want) << c.format;
    }
  }
}

TEST(FormatTest, FlagsWidthAndPrecision) {
  EXPECT_EQ(Formatted("[%5d|%-5d|%05d|%+d|% d]", {1, 2, -3, 4, 5}),
            "[    1|2    |-0003|+4| 5]");
  EXPECT_EQ(Formatted("[%.3d|%.0d|%-05d]", {7, 0, 8}), "[007||8    ]");
  EXPECT_EQ(
      Formatted("[%6s|%-4s|%.2s|%5.1s]", {"ab", "c", "h\xc3\xa9llo", "xyz"}),
      "[    ab|c   |h\xc3\xa9|    x]");
}

}  // namespace
}  // namespace scribbet::logger
