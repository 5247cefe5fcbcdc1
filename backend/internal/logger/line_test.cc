/*
 * Checks the message column and the time stamp through tables of input and expected text. The
 * column cases turn on the width of 44 characters, from below, at and above it; the stamp cases
 * keep one date and time and vary the zone offset.
 */
#include "backend/internal/logger/line.h"

#include <gtest/gtest.h>

#include <string>

namespace scribbet::logger {
namespace {

struct ValueCase {
  std::string in;
  std::string out;
};

TEST(LineTest, ColouredMessageColumn) {
  // Kept as a separate string, since a hex escape directly followed by "a" would take that letter
  // in as a further digit.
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

TEST(LineTest, TimestampZone) {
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
    // tm_year counts from 1900 and tm_mon from 0, so these give March 2025.
    t.tm_year = 125;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 5;
    t.tm_min = 6;
    t.tm_sec = 7;
    // At -1800 the hours are 0, so the minus must come from the offset itself.
    t.tm_gmtoff = c.offset;
    std::string out;
    AppendTimestamp(out, t);
    EXPECT_EQ(out, c.want) << "offset " << c.offset;
  }
}

}  // namespace
}  // namespace scribbet::logger
