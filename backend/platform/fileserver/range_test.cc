/*
 * Checks range parsing with a table of headers, and the multipart layout by building a body the
 * way a sender would. Each table row gives either the ranges or the error text expected, and the
 * error's kind is derived from that text. The multipart test joins headers, data and trailer in
 * order, then compares the result with both the computed length and the literal bytes.
 */
#include "backend/platform/fileserver/range.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace scribbet::fileserver {
namespace {

struct RangeCase {
  std::string header;
  int64_t size;
  std::vector<ByteRange> want;
  // Empty when the header must parse. Otherwise it is the exact error text, and want is not looked
  // at.
  std::string_view err = {};
};

TEST(ParseRange, Cases) {
  // A malformed item fails the whole header, even after a good one, as in "bytes=0-1,x". A range
  // that is merely past the end only drops out. With a size of 0 even "0-0" is past the end, as
  // there is no first byte.
  const RangeCase cases[] = {
      {"", 100, {}},
      {"bytes=0-9", 100, {{0, 10}}},
      {"bytes=90-", 100, {{90, 10}}},
      {"bytes=-10", 100, {{90, 10}}},
      {"bytes=-200", 100, {{0, 100}}},
      {"bytes=95-200", 100, {{95, 5}}},
      {"bytes=99-99", 100, {{99, 1}}},
      {"Bytes=0-0", 100, {{0, 1}}},
      // Order kept, overlaps never merged, empty list elements skipped.
      {"bytes=50-59, 0-9,,5-14", 100, {{50, 10}, {0, 10}, {5, 10}}},
      {"bytes= 1 - 2 ", 100, {{1, 2}}},
      // Ranges past the end drop out; only when none remain is it an error.
      {"bytes=100-, 0-0", 100, {{0, 1}}},
      {"bytes=100-", 100, {}, kNoOverlap},
      {"bytes=100-200,300-", 100, {}, kNoOverlap},
      {"bytes=0-0", 0, {}, kNoOverlap},
      {"bytes=-5", 0, {}, kNoOverlap},
      {"bytes=-0", 100, {}, kNoOverlap},
      // Numbers beyond 64 bits: a start beyond any file, an end clamped.
      {"bytes=99999999999999999999-", 100, {}, kNoOverlap},
      {"bytes=10-99999999999999999999", 100, {{10, 90}}},
      {"bytes=-99999999999999999999", 100, {{0, 100}}},

      {"bytes=", 100, {}, kInvalidRange},
      {"bytes=,", 100, {}, kInvalidRange},
      {"items=0-9", 100, {}, kInvalidRange},
      {"bytes 0-9", 100, {}, kInvalidRange},
      {"bytes=5", 100, {}, kInvalidRange},
      {"bytes=-", 100, {}, kInvalidRange},
      {"bytes=9-5", 100, {}, kInvalidRange},
      {"bytes=a-5", 100, {}, kInvalidRange},
      {"bytes=0-x", 100, {}, kInvalidRange},
      {"bytes=+1-5", 100, {}, kInvalidRange},
      {"bytes=--5", 100, {}, kInvalidRange},
      {"bytes=1--5", 100, {}, kInvalidRange},
      {"bytes=0-1,x", 100, {}, kInvalidRange},
  };
  for (const RangeCase& c : cases) {
    auto got = ParseRange(c.header, c.size);
    if (c.err.empty()) {
      // ASSERT rather than EXPECT, so that Value is not read from a failed result. The streamed
      // message, with its call to Err, is evaluated only when the check fails.
      ASSERT_TRUE(got.Ok()) << c.header << ": " << got.Err().Message();
      EXPECT_EQ(got.Value(), c.want) << c.header;
    } else {
      ASSERT_FALSE(got.Ok()) << c.header;
      EXPECT_EQ(got.Err().Message(), c.err) << c.header;
      // Callers tell the two apart by kind.
      EXPECT_EQ(got.Err().Kind(), c.err == kNoOverlap
                                      ? base::ErrorKind::kOutOfRange
                                      : base::ErrorKind::kInvalid)
          << c.header;
    }
  }
}

TEST(ParseRange, ContentRangeAndSum) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((ByteRange{0, 10}.ContentRange(100)), "bytes 0-9/100");
  EXPECT_EQ((ByteRange{99, 1}.ContentRange(100)), "bytes 99-99/100");
  const int64_t big = std::numeric_limits<int64_t>::max();
  // The first length fills the sum to the maximum, and the second must leave it there instead of
  // wrapping to a negative number.
  EXPECT_EQ(SumRanges({{0, big}, {0, big}}), big);
  EXPECT_EQ(SumRanges({{0, 3}, {1, 4}}), 7);
}

TEST(Multipart, LengthMatchesTheBytesWritten) {
  std::string boundary = RandomBoundary();
  ASSERT_EQ(boundary.size(), 60u);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two boundaries of 30 random bytes each are equal with negligible chance, so this does not fail
  // at random.
  EXPECT_NE(boundary, RandomBoundary());

  // Twenty bytes, matching the size of 20 given to PartHeader and MultipartLength.
  std::string file = "0123456789abcdefghij";
  // Neither sorted nor disjoint: offset 1 is in both of the last two ranges, so its byte is sent
  // twice, in "01" and in "12".
  std::vector<ByteRange> ranges = {{10, 3}, {0, 2}, {1, 2}};
  std::string body;
  for (size_t i = 0; i < ranges.size(); ++i) {
    body += PartHeader(boundary, i == 0, ranges[i], "text/plain; charset=utf-8",
                       20);
    body += file.substr(ranges[i].start, ranges[i].length);
  }
  body += MultipartTrailer(boundary);
  // The length is worked out from the ranges alone, without the file's data, and has to equal the
  // size of the body built above.
  EXPECT_EQ(MultipartLength(boundary, ranges, "text/plain; charset=utf-8", 20),
            static_cast<int64_t>(body.size()));
  std::string b = boundary;
  // Spelled out in full because the length check alone would pass if PartHeader were wrong in the
  // same way on both sides. The data of each part runs straight into the line break of the next
  // delimiter.
  EXPECT_EQ(body,
            "--" + b +
                "\r\nContent-Range: bytes 10-12/20\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n\r\nabc\r\n--" +
                b +
                "\r\nContent-Range: bytes 0-1/20\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n\r\n01\r\n--" +
                b +
                "\r\nContent-Range: bytes 1-2/20\r\n"
                "Content-Type: text/plain; charset=utf-8\r\n\r\n12\r\n--" +
                b + "--\r\n");
}

}  // namespace
}  // namespace scribbet::fileserver
