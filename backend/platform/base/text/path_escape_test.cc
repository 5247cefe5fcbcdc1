/*
 * Compares both escaping functions with one table, including controls, a zero byte and bytes
 * beyond ASCII.
 */
#include "backend/platform/base/text/path_escape.h"

#include <gtest/gtest.h>

namespace scribbet::base::text {
namespace {

TEST(EscapePathTest, Table) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"/api/a.md", "/api/a.md"},
      {"/my notes.md", "/my%20notes.md"},
      {"/a?b%c#d", "/a%3Fb%25c%23d"},
      {"/\xC3\xA9", "/%C3%A9"},
      {"/-_.~$&+,/:;=@", "/-_.~$&+,/:;=@"},
      {"/AZaz09", "/AZaz09"},
      {std::string_view("/\r\n\0\x7f\xff", 6), "/%0D%0A%00%7F%FF"},
      {"/\"<>\\^`{|}'!()*[]",
       "/%22%3C%3E%5C%5E%60%7B%7C%7D%27%21%28%29%2A%5B%5D"},
  };
  for (const auto& c : cases) {
    // PrintToString keeps inputs with control bytes readable in a failure message.
    EXPECT_EQ(EscapePath(c.in), c.want) << testing::PrintToString(c.in);
    // Starts with text in out, to show that appending leaves it in place and unescaped.
    std::string out = "./";
    AppendEscapedPath(out, c.in);
    EXPECT_EQ(out, "./" + std::string(c.want)) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace scribbet::base::text
