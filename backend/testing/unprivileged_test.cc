#include "backend/testing/unprivileged.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backend/testing/support.h"

namespace scribbet::test {
namespace {

// The body runs as a user that permissions apply to, root or not.
TEST(UnprivilegedTest, PermissionsBite) {
  if (RerunUnprivileged()) return;
  EXPECT_NE(::geteuid(), 0u);
  TempDir dir;
  WriteFile(dir / "closed", "x");
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0), 0);
  EXPECT_LT(::open((dir / "closed").c_str(), O_RDONLY | O_CLOEXEC), 0);
  EXPECT_EQ(errno, EACCES);
}

// A permission rule that does not hold, run only through the test below.
TEST(UnprivilegedTest, DISABLED_BrokenRule) {
  ADD_FAILURE() << "the rule does not hold";
}

TEST(UnprivilegedTest, TheRunsFailuresAreTheTests) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root becomes another user";
  EXPECT_NONFATAL_FAILURE(
      RunUnprivileged("UnprivilegedTest.DISABLED_BrokenRule"),
      "the rule does not hold");
  EXPECT_NONFATAL_FAILURE(RunUnprivileged("UnprivilegedTest.NoSuchTest"),
                          "NoSuchTest as nobody");
}

}  // namespace
}  // namespace scribbet::test
