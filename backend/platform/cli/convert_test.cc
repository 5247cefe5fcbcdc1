/*
 * Checks which spellings ParseInt and ParseBool accept, the values they give, and how they fail.
 * The tables for ParseInt cover the value on success, and the final reason and error kind on
 * failure. A few complete messages are then compared on their own, which pins the converter's name
 * and the quoting of the input.
 */
#include "backend/platform/cli/convert.h"

#include <gtest/gtest.h>

#include <limits>

namespace scribbet::cli {
namespace {

// Prefix letters and hex digits work in either case, and a sign may precede a prefix. The last
// three rows are the two ends of the range; the minimum has a magnitude of 2^63, one more than the
// maximum.
TEST(ParseIntTest, AcceptedForms) {
  const struct {
    std::string_view in;
    int64_t want;
  } cases[] = {
      {"8080", 8080},
      {"+8080", 8080},
      {"-1", -1},
      {"0", 0},
      {"-0", 0},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"0o17620", 8080},
      {"0O17620", 8080},
      {"017620", 8080},
      {"0b1111110010000", 8080},
      {"0B1111110010000", 8080},
      {"8_080", 8080},
      {"0x_1F_90", 8080},
      {"0_17620", 8080},
      {"-0x8000000000000000", std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& c : cases) {
    base::Result<int64_t> r = ParseInt(c.in);
    // ASSERT leaves the test on failure, so Value() is not read from a result that holds an error.
    ASSERT_TRUE(r.Ok()) << c.in << ": " << r.Err().Message();
    EXPECT_EQ(r.Value(), c.want) << c.in;
  }
}

// The range rows meet different limits: 9223372036854775808 is 2^63, which fits an unsigned 64-bit
// magnitude but not the signed result, while 18446744073709551616 is 2^64 and overflows the
// magnitude itself.
TEST(ParseIntTest, RejectedForms) {
  const char* syntax = "invalid syntax";
  const char* range = "value out of range";
  const struct {
    std::string_view in;
    // Serves both as the expected end of the message and to pick the expected error kind.
    const char* why;
  } cases[] = {
      {"", syntax},
      {"+", syntax},
      {"-", syntax},
      {"abc", syntax},
      {"08080", syntax},  // leading zero: octal, and 8 is no octal digit
      {"0x", syntax},
      {"0b2", syntax},
      {"0xg", syntax},
      {" 8080", syntax},
      {"8080 ", syntax},
      {"80.5", syntax},
      {"++1", syntax},
      {"_8080", syntax},
      {"8080_", syntax},
      {"8__080", syntax},
      {"0x__1", syntax},
      {"-_1", syntax},
      {"1e3", syntax},
      {"\xd9\xa1", syntax},  // ARABIC-INDIC DIGIT ONE
      {"9223372036854775808", range},
      {"-9223372036854775809", range},
      {"0x10000000000000000", range},
      {"18446744073709551616", range},
      // Overflow is reported before the bad tail is seen.
      {"99999999999999999999x", range},
  };
  for (const auto& c : cases) {
    base::Result<int64_t> r = ParseInt(c.in);
    ASSERT_FALSE(r.Ok()) << c.in;
    const std::string& msg = r.Err().Message();
    EXPECT_TRUE(msg.ends_with(std::string(": ") + c.why))
        << c.in << ": " << msg;
    // The string_view makes this a comparison of text; two const char pointers would be compared
    // by address.
    EXPECT_EQ(r.Err().Kind(), std::string_view(c.why) == range
                                  ? base::ErrorKind::kTooLarge
                                  : base::ErrorKind::kInvalid)
        << c.in;
  }
  EXPECT_EQ(ParseInt("abc").Err().Message(),
            R"(strconv.ParseInt: parsing "abc": invalid syntax)");
  EXPECT_EQ(
      ParseInt("9223372036854775808").Err().Message(),
      R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)");
  // The input is a quote and a newline; both must come out escaped, so the message stays on one
  // line.
  EXPECT_EQ(ParseInt("\"\n").Err().Message(),
            R"(strconv.ParseInt: parsing "\"\n": invalid syntax)");
}

// Only the listed spellings count. Mixed case such as "tRUE" and surrounding spaces are rejected,
// not normalised.
TEST(ParseBoolTest, StrictSet) {
  for (std::string_view s : {"1", "t", "T", "TRUE", "true", "True"}) {
    ASSERT_TRUE(ParseBool(s).Ok()) << s;
    EXPECT_TRUE(ParseBool(s).Value()) << s;
  }
  for (std::string_view s : {"0", "f", "F", "FALSE", "false", "False"}) {
    ASSERT_TRUE(ParseBool(s).Ok()) << s;
    EXPECT_FALSE(ParseBool(s).Value()) << s;
  }
  for (std::string_view s : {"", "yes", "on", "tRUE", "2", " true", "truE"}) {
    EXPECT_FALSE(ParseBool(s).Ok()) << s;
  }
  EXPECT_EQ(ParseBool("maybe").Err().Message(),
            R"(strconv.ParseBool: parsing "maybe": invalid syntax)");
  EXPECT_TRUE(ParseBool("maybe").Err().Is(base::ErrorKind::kInvalid));
}

}  // namespace
}  // namespace scribbet::cli
