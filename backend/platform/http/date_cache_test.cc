/*
 * Checks the HTTP date text against fixed instants, and checks that a fresh cache's current text
 * names a second that the clock passed through during the test.
 */
#include "backend/platform/http/date_cache.h"

#include <gtest/gtest.h>
#include <time.h>

#include <string>

namespace scribbet::http::internal {
namespace {

TEST(DateCacheTest, FormatsTheFixedDate) {
  const struct {
    std::time_t t;
    std::string want;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    char buf[32];
    EXPECT_EQ(DateCache::Format(c.t, buf), c.want) << c.t;
  }
}

TEST(DateCacheTest, NowIsTheCurrentSecond) {
  DateCache cache;
  timespec before, after;
  clock_gettime(CLOCK_REALTIME_COARSE, &before);
  std::string now(cache.Now());
  std::string again(cache.Now());
  clock_gettime(CLOCK_REALTIME_COARSE, &after);
  bool found = false;
  // The clock may tick between its two readings, so the text of any second from before to after is
  // accepted: with readings of 100 and 101, both are tried.
  for (std::time_t t = before.tv_sec; t <= after.tv_sec; ++t) {
    char buf[32];
    found = found || DateCache::Format(t, buf) == now;
  }
  EXPECT_TRUE(found) << now;
  EXPECT_TRUE(again == now || after.tv_sec > before.tv_sec) << again;
}

}  // namespace
}  // namespace scribbet::http::internal
