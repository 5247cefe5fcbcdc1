#include "backend/platform/base/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "backend/platform/base/fd.h"

namespace scribbet::base {
namespace {

TEST(FileSystemTest, TellsTheKernelsOwnFileSystems) {
  struct Case {
    const char* path;
    bool pseudo;
  };
  const Case cases[] = {
      {"/proc/self/status", true},
      {"/proc/self/pagemap", true},
      {"/sys/kernel/mm", true},
      {"/etc/hostname", false},
      {".", false},
  };
  for (const Case& c : cases) {
    UniqueFd fd(::open(c.path, O_RDONLY | O_CLOEXEC | O_PATH));
    if (!fd) {
      // Not every machine mounts sysfs; procfs it always has.
      ASSERT_NE(std::string_view(c.path).substr(0, 6), "/proc/") << c.path;
      continue;
    }
    EXPECT_EQ(OnPseudoFileSystem(fd.Get()), c.pseudo) << c.path;
    // Told the same with the file's stat at hand.
    struct stat st;
    ASSERT_EQ(::fstat(fd.Get(), &st), 0) << c.path;
    EXPECT_EQ(OnPseudoFileSystem(fd.Get(), st), c.pseudo) << c.path;
  }
  EXPECT_FALSE(OnPseudoFileSystem(-1));
}

}  // namespace
}  // namespace scribbet::base
