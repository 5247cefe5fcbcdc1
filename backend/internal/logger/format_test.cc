/*
 * Compares whole formatted strings, first for correct placeholders, then for faults, then for
 * combinations of flags, width and precision. Formatted wraps AppendFormatted, starting from an
 * empty string. The fault cases matter as much as the others, because the text is the sole place
 * where a bad format shows.
 */
#include "backend/internal/logger/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace scribbet::logger {
namespace {

std::string Formatted(std::string_view format,
                      std::initializer_list<Arg> args) {
  std::string out;
  AppendFormatted(out, format, args);
  return out;
}

TEST(FormatTest, Placeholders) {
  const base::Error boom("boom");
  // A default-built error stands for no error and prints as <nil>.
  const base::Error none;
  EXPECT_EQ(Formatted("GET request for file: %s", {"notes/a.md"}),
            "GET request for file: notes/a.md");
  EXPECT_EQ(Formatted("Server starting on %s:%d", {"127.0.0.1", 8080}),
            "Server starting on 127.0.0.1:8080");
  EXPECT_EQ(Formatted("Server failed: %v", {boom}), "Server failed: boom");
  // INT64_MIN has no positive counterpart in int64_t, so this fails if the sign is dropped by
  // plain negation.
  EXPECT_EQ(Formatted("%d %d %d", {0, -42, INT64_MIN}),
            "0 -42 -9223372036854775808");
  EXPECT_EQ(Formatted("%v %v %v", {"s", 7, none}), "s 7 <nil>");
  EXPECT_EQ(Formatted("%s", {boom}), "boom");
  EXPECT_EQ(Formatted("100%% sure", {}), "100% sure");
  EXPECT_EQ(Formatted("%5%", {}), "%");
}

// Faults are spelled out in the text, and never crash.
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
  // The largest width accepted: 1000000 characters and the "|". One more digit would be refused,
  // as in the case above.
  EXPECT_EQ(Formatted("%1000000d|", {1}).size(), 1000001u);
  EXPECT_EQ(Formatted("%.9999999s", {"abc"}), "%!(BADPREC)abc");
  // A null C string counts as empty text.
  EXPECT_EQ(Formatted("%s", {static_cast<const char*>(nullptr)}), "");
}

TEST(FormatTest, FlagsWidthAndPrecision) {
  EXPECT_EQ(Formatted("[%5d|%-5d|%05d|%+d|% d]", {1, 2, -3, 4, 5}),
            "[    1|2    |-0003|+4| 5]");
  // The 0 at precision 0 vanishes, and "-" overrides "0", so 8 is filled with spaces on the right.
  EXPECT_EQ(Formatted("[%.3d|%.0d|%-05d]", {7, 0, 8}), "[007||8    ]");
  // Precision applies before width: "xyz" is cut to "x" and then padded with four spaces.
  EXPECT_EQ(
      Formatted("[%6s|%-4s|%.2s|%5.1s]", {"ab", "c", "h\xc3\xa9llo", "xyz"}),
      "[    ab|c   |h\xc3\xa9|    x]");
  // Zeros go after the sign, and not at all beside a precision; "#" is
  // taken and changes nothing.
  EXPECT_EQ(Formatted("[% 05d|%+05d|%08.3d|%#d|%+d]", {5, -5, 7, 9, -1}),
            "[ 0005|-0005|     007|9|-1]");
  // Widths count characters, not bytes; %v takes the rules of its argument.
  EXPECT_EQ(
      Formatted("[%4s|%-6v|%.1v|%3v]", {"\xc3\xa9", base::Error(), "xy", 4}),
      "[   \xc3\xa9|<nil> |x|  4]");
}

}  // namespace
}  // namespace scribbet::logger
