#include "backend/platform/http/http.h"

#include <gtest/gtest.h>

#include "backend/platform/http/recorder.h"

namespace scribbet::http {
namespace {

TEST(ReadAll, Limits) {
  struct Case {
    std::string data;
    int64_t length;  // as announced; -1 unknown
    size_t limit;
    std::string want;  // the body, or the error text
    bool ok;
  };
  std::string big(100000, 'b');
  const Case cases[] = {
      {"", 0, 10, "", true},
      {"hello", 5, 5, "hello", true},
      {"hello", -1, 5, "hello", true},
      {big, -1, big.size(), big, true},
      {"hello!", 6, 5, "request body too large", false},
      {"hello!", -1, 5, "request body too large", false},
      {big, -1, big.size() - 1, "request body too large", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.data.substr(0, 10) + " limit " + std::to_string(tc.limit));
    StringBody body(tc.data, {}, tc.length);
    base::Result<std::string> r = RunSync(ReadAll(body, tc.limit));
    EXPECT_EQ(r.Ok(), tc.ok);
    EXPECT_EQ(r.Ok() ? *r : r.Err().Message(), tc.want);
  }
}

TEST(ReadAll, PassesOnTheBodysError) {
  StringBody body("abc", base::Error("unexpected EOF"), 10);
  base::Result<std::string> r = RunSync(ReadAll(body, 100));
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Message(), "unexpected EOF");
}

}  // namespace
}  // namespace scribbet::http
