/*
 * Runs path cleaning, absolute paths and shell quoting over literal inputs and expected results.
 * The absolute cases depend on the directory the test runs in, so they are built from getcwd.
 */
#include "backend/platform/base/path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace scribbet::base {
namespace {

// The rows cover "..", which stops at the root, cancels a named element or piles up in a relative
// path, and names such as "..md" and "..." that only look like dot elements.
TEST(CleanFilePathTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/", "a"},
      {"./data/a.md", "data/a.md"},
      {"data//notes/./x.md", "data/notes/x.md"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"..", ".."},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"a/b/../../..", ".."},
      {"../a/..", ".."},
      {"a/..", "."},
      {"/a/b/c/../../d/", "/a/d"},
      {"..md", "..md"},
      {"a/.../b", "a/.../b"},
      {"a/.b/", "a/.b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanFilePath(c.in), c.want) << "in: \"" << c.in << '"';
    // Cleaning a clean path must change nothing, so callers may clean twice.
    EXPECT_EQ(CleanFilePath(CleanFilePath(c.in)), c.want)
        << "not idempotent: " << c.in;
  }
}

TEST(AbsolutePathTest, RelativeToTheWorkingDirectory) {
  char buf[PATH_MAX];
  ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
  const std::string cwd = buf;
  EXPECT_EQ(AbsolutePath("/srv//notes/./x/.."), "/srv/notes");
  EXPECT_EQ(AbsolutePath("./data"), CleanFilePath(cwd + "/data"));
  // Holds because getcwd gives a path that is already clean.
  EXPECT_EQ(AbsolutePath("."), cwd);
  EXPECT_EQ(AbsolutePath(""), cwd);
  EXPECT_EQ(AbsolutePath("../x"), CleanFilePath(cwd + "/../x"));
}

// "$", "~", spaces and quotes force quoting, and an empty path becomes a pair of quotes.
TEST(ShellWordTest, QuotesWhatTheShellWouldSplitOrExpand) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/home/ann/notes", "/home/ann/notes"},
      {"/srv/a_b-c.d+e,f:g@h%i", "/srv/a_b-c.d+e,f:g@h%i"},
      {"/home/ann/my notes", "'/home/ann/my notes'"},
      {"/x/$HOME", "'/x/$HOME'"},
      {"~/notes", "'~/notes'"},
      {"/x/it's", "'/x/it'\\''s'"},
      {"", "''"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellWord(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace scribbet::base
