/*
 * Compares rendered times and JSON byte for byte with literal strings, so a change in key order,
 * spacing, escaping or the final line feed fails a test. The inputs are filled in by hand, with no
 * folder walked or searched.
 */
#include "backend/internal/files/render.h"

#include <gtest/gtest.h>

#include <string>

namespace scribbet::files {
namespace {

constexpr int64_t kSec = 1'000'000'000;

TEST(RenderTest, TimesInUTCWithMilliseconds) {
  struct Case {
    int64_t nanos;
    const char* want;
  };
  // The second case would end in .124 if rounded, the third needs 5 padded to 005, and -1 must
  // borrow a second from before the epoch.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1766325359 * kSec + 123999999, "2025-12-21T13:55:59.123Z"},  // cut
      {1798206959 * kSec + 5'000'000, "2026-12-25T13:55:59.005Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400 * kSec, "2000-02-29T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendTime(out, c.nanos);
    EXPECT_EQ(out, c.want) << c.nanos;
  }
}

TEST(RenderTest, ListingBytes) {
  Listing l;
  // The third number of the stat is the size and the fourth the modification time; 1500 *
  // 1'000'000 nanoseconds below are the 1.500 seconds expected.
  l.files.push_back({"a <b> & \"c\".md", {1, 2, 12, 0, 0}, true});
  l.files.push_back({"img/é.png", {1, 3, 0, 1500 * 1'000'000, 0}, false});
  EXPECT_EQ(ListingJSON(l),
            "{\"files\":[{\"name\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\".md\","
            "\"size\":12,\"modified\":\"1970-01-01T00:00:00.000Z\","
            "\"document\":true},{\"name\":\"img/é.png\",\"size\":0,"
            "\"modified\":\"1970-01-01T00:00:01.500Z\",\"document\":false}],"
            "\"truncated\":false}\n");
  EXPECT_EQ(ListingJSON(Listing{{}, true}),
            "{\"files\":[],\"truncated\":true}\n");
}

TEST(RenderTest, SearchBytes) {
  SearchResult r;
  // U+2028 is three bytes in UTF-8 but one UTF-16 unit, so y stands at [2,3]. The hits are printed
  // as given here, not worked out from the text.
  r.results.push_back(
      {"a.md",
       false,
       {{3, "tab\there", {{0, 3}}}, {7, "x\u2028y", {{0, 1}, {2, 3}}}}});
  // A file found by its name alone keeps its matches key, with an empty list.
  r.results.push_back({"plan.md", true, {}});
  r.truncated = true;
  EXPECT_EQ(
      SearchJSON("pl\"an", r),
      "{\"query\":\"pl\\\"an\",\"results\":[{\"name\":\"a.md\","
      "\"inName\":false,\"matches\":[{\"line\":3,\"text\":\"tab\\there\","
      "\"hits\":[[0,3]]},{\"line\":7,\"text\":\"x\\u2028y\",\"hits\":[[0,1],"
      "[2,3]]}]},{\"name\":\"plan.md\","
      "\"inName\":true,\"matches\":[]}],\"truncated\":true}\n");
}

}  // namespace
}  // namespace scribbet::files
