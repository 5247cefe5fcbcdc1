/*
 * Runs CleanFilePath over a table of empty, relative and rooted paths, with ".." both cancelled
 * and kept, and names that only begin with dots.
 */
#include "backend/platform/base/path.h"

#include <gtest/gtest.h>

namespace scribbet::base {
namespace {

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
    // Cleaning the result again must change nothing: "../../a" has to keep both leading ".."
    // elements when read as input.
    EXPECT_EQ(CleanFilePath(CleanFilePath(c.in)), c.want)
        << "not idempotent: " << c.in;
  }
}

}  // namespace
}  // namespace scribbet::base
