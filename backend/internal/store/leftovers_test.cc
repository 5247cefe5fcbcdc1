/*
 * Builds small trees with files of chosen ages, runs the sweep and compares both the count and
 * everything that is left. Age backdates files so that no test has to wait for the one-hour limit,
 * and Tree lists the remains relative to the root.
 */
#include "backend/internal/store/leftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "backend/internal/store/lock.h"
#include "backend/platform/base/fd.h"
#include "backend/testing/support.h"

namespace scribbet::store {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFile;

// Sets the modification time of path to age before now.
void Age(const std::string& path, std::chrono::seconds age) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  // NOFOLLOW sets the time of a link itself; otherwise ageing a link would change the file it
  // points to and leave the link young.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  // The 1 skips the slash after root, so the names do not depend on where the temporary directory
  // lies.
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.insert(e.path().string().substr(root.size() + 1));
  return out;
}

TEST(LeftoversTest, RemovesOnlyOldTemporaryFilesOfSaves) {
  TempDir dir, outside;
  fs::create_directories(dir / "sub/deeper");
  // The first three match by name and age and have to go, one of them two folders down. keep.md
  // and .a.md.tmp are just as old but not named like a save's temporary file. The last one would
  // match, but lies outside the tree and can be reached only through the link made below.
  for (const std::string& p :
       {dir / ".a.md.0123456789abcdef.tmp", dir / ".b.md.fedcba9876543210.tmp",
        dir / "sub/deeper/.c.md.00000000000000ff.tmp", dir / "keep.md",
        dir / ".a.md.tmp", outside / ".d.md.0123456789abcdef.tmp"}) {
    WriteFile(p, "x");
    Age(p, std::chrono::hours(2));
  }
  // Young: may be a save in progress.
  WriteFile(dir / "sub/.e.md.1111111111111111.tmp", "x");
  Age(dir / "sub/.e.md.1111111111111111.tmp", std::chrono::minutes(30));
  // Named like one, but a folder.
  fs::create_directory(dir / "sub/.f.md.2222222222222222.tmp");
  Age(dir / "sub/.f.md.2222222222222222.tmp", std::chrono::hours(2));
  // A link to a folder is not followed, and a link itself is kept.
  fs::create_directory_symlink(outside.path(), dir / "sub/link");
  fs::create_symlink(dir / "keep.md", dir / ".g.md.3333333333333333.tmp");
  Age(dir / ".g.md.3333333333333333.tmp", std::chrono::hours(2));

  LeftoverSweep sweep = RemoveLeftovers(
      dir.path(), std::chrono::system_clock::now() - kLeftoverAge);
  EXPECT_TRUE(sweep.err.Ok()) << sweep.err.Message();
  // Only the two at the top and the one in sub/deeper count.
  EXPECT_EQ(sweep.removed, 3u);
  EXPECT_EQ(Tree(dir.path()),
            (std::set<std::string>{
                ".a.md.tmp", ".g.md.3333333333333333.tmp", "keep.md", "sub",
                "sub/.e.md.1111111111111111.tmp",
                "sub/.f.md.2222222222222222.tmp", "sub/deeper", "sub/link"}));
  EXPECT_TRUE(fs::exists(outside / ".d.md.0123456789abcdef.tmp"));
}

// Lock files are leftovers once no one holds their lock, however young; a
// held one, or a non-empty file under such a name, stays.
TEST(LeftoversTest, RemovesLockFilesNoOneHolds) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  WriteFile(dir / ".a.md.lock", "");
  WriteFile(dir / "sub/.b.md.lock", "");
  WriteFile(dir / ".c.md.lock", "not ours");
  base::UniqueFd d(::open(dir.path().c_str(), O_PATH | O_DIRECTORY));
  DocumentLock held;
  // Taking the lock creates .d.md.lock, and held keeps it until the test ends, so the sweep meets
  // a lock in use.
  ASSERT_TRUE(held.Take(d.Get(), "d.md").Ok());
  LeftoverSweep sweep = RemoveLeftovers(
      dir.path(), std::chrono::system_clock::now() - kLeftoverAge);
  EXPECT_TRUE(sweep.err.Ok()) << sweep.err.Message();
  // The two empty, unheld files go, one of them in a subfolder. They were made a moment ago, so
  // the age limit plainly does not apply to locks.
  EXPECT_EQ(sweep.removed, 2u);
  EXPECT_EQ(Tree(dir.path()),
            (std::set<std::string>{".c.md.lock", ".d.md.lock", "sub"}));
}

TEST(LeftoversTest, StopsAtTheDepthBound) {
  TempDir dir;
  std::string deep = dir.path();
  // This makes 34 nested folders, two more than the bound, so the walk turns back before it
  // reaches the innermost one. The shallow file has the same name and age, which leaves depth as
  // the only difference.
  for (int i = 0; i < kLeftoverMaxDepth + 2; ++i) deep += "/d";
  fs::create_directories(deep);
  std::string shallow = dir / "d/.a.md.0123456789abcdef.tmp";
  std::string tooDeep = deep + "/.a.md.0123456789abcdef.tmp";
  for (const std::string& p : {shallow, tooDeep}) {
    WriteFile(p, "x");
    Age(p, std::chrono::hours(2));
  }
  LeftoverSweep sweep = RemoveLeftovers(
      dir.path(), std::chrono::system_clock::now() - kLeftoverAge);
  EXPECT_EQ(sweep.removed, 1u);
  EXPECT_FALSE(fs::exists(shallow));
  EXPECT_TRUE(fs::exists(tooDeep));
}

TEST(LeftoversTest, AMissingDataDirectoryIsNoFailure) {
  TempDir dir;
  LeftoverSweep sweep =
      RemoveLeftovers(dir / "gone", std::chrono::system_clock::now());
  EXPECT_EQ(sweep.removed, 0u);
  EXPECT_TRUE(sweep.err.Ok()) << sweep.err.Message();
}

TEST(LeftoversTest, LogsTheCountOnlyWhenAnyWereRemoved) {
  TempDir dir;
  // The log lies beside the data folder, not in it, so it is not part of the swept tree.
  const std::string logPath = dir / "log";
  int fd =
      ::open(logPath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    // The inner scope ends the logger before its descriptor is closed and the file is read back.
    logger::Logger log(fd);
    fs::create_directory(dir / "data");
    // This first run finds an empty folder and must log nothing; the exact comparison at the end
    // would show an extra line.
    CleanLeftovers(dir / "data", log);
    for (const char* name : {"data/.a.md.0123456789abcdef.tmp",
                             "data/.b.md.0123456789abcdef.tmp"}) {
      WriteFile(dir / name, "x");
      Age(dir / name, std::chrono::hours(2));
    }
    CleanLeftovers(dir / "data", log);
  }
  ::close(fd);
  EXPECT_EQ(test::LogMessages(test::ReadFile(logPath)),
            std::vector<std::string>{
                "Removed leftover temporary files of unfinished saves: 2"});
}

}  // namespace
}  // namespace scribbet::store
