#include "backend/platform/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace scribbet::base {
namespace {

TEST(ErrorTest, DefaultIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.Ok());
}

TEST(ErrorTest, DescriptionsAreLowerCase) {
  EXPECT_EQ(ErrnoDescription(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoDescription(EIO), "input/output error");
  EXPECT_EQ(ErrnoDescription(EADDRINUSE), "address already in use");
  EXPECT_EQ(Error::PathError("open", "data/a.md", EISDIR).Message(),
            "open data/a.md: is a directory");
  EXPECT_EQ(Error::PathError("open", "data/a.md", EISDIR).Errno(), EISDIR);
}

}  // namespace
}  // namespace scribbet::base
