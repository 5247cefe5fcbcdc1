/*
 * Runs TrimBlanks over a table in which blanks vanish at both ends only, other white space stays,
 * and a zero byte between two spaces survives.
 */
#include "backend/platform/base/text/trim.h"

#include <gtest/gtest.h>

namespace scribbet::base::text {
namespace {

TEST(TrimTest, TrimBlanks) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t ", ""},
      {"a", "a"},
      {" \ta b\t ", "a b"},
      // Only spaces and tabs are blanks.
      {"\r\na\n", "\r\na\n"},
      {"\v a \f", "\v a \f"},
      {std::string_view(" \0 ", 3), std::string_view("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimBlanks(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace scribbet::base::text
