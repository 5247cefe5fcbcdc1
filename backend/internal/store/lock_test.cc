#include "backend/internal/store/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/platform/base/fd.h"
#include "backend/testing/support.h"

namespace scribbet::store {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

base::UniqueFd OpenDir(const TempDir& dir) {
  return base::UniqueFd(
      ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// Runs child in a forked process; its exit status.
template <class F>
int InChild(F child) {
  pid_t pid = ::fork();
  if (pid == 0) {
    child();
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(DocumentLockTest, ExcludesOtherProcessesAndGoesWithItsFile) {
  TempDir dir;
  base::UniqueFd d = OpenDir(dir);
  DocumentLock lock;
  ASSERT_TRUE(lock.Take(d.Get(), "a.md").Ok());
  EXPECT_TRUE(lock.Held());
  EXPECT_EQ(test::TreeNames(dir.path()), std::set<std::string>{".a.md.lock"});

  // Another instance waits, then gives up; another document is free.
  int status = InChild([&] {
    DocumentLock other;
    base::Error err =
        other.Take(d.Get(), "a.md", std::chrono::milliseconds(50));
    DocumentLock b;
    bool ok = err.Is(base::ErrorKind::kBusy) && b.Take(d.Get(), "b.md").Ok();
    b.Release();  // _Exit runs no destructor
    std::_Exit(ok ? 0 : 1);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  lock.Release();
  EXPECT_FALSE(lock.Held());
  EXPECT_EQ(test::TreeNames(dir.path()), std::set<std::string>{});
  status = InChild([&] {
    DocumentLock other;
    bool ok = other.Take(d.Get(), "a.md").Ok();
    other.Release();
    std::_Exit(ok ? 0 : 1);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A process killed while holding the lock leaves its file behind, and
// blocks no one: the next holder takes the lock at once and removes it, and
// so does the sweep of leftovers.
TEST(DocumentLockTest, AStaleLockFileBlocksNoOne) {
  TempDir dir;
  base::UniqueFd d = OpenDir(dir);
  for (bool sweep : {false, true}) {
    int status = InChild([&] {
      DocumentLock held;
      if (!held.Take(d.Get(), "a.md").Ok()) std::_Exit(1);
      ::raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_TRUE(fs::exists(dir / ".a.md.lock"));
    if (sweep) {
      EXPECT_TRUE(RemoveStaleLock(d.Get(), ".a.md.lock"));
    } else {
      DocumentLock next;
      EXPECT_TRUE(
          next.Take(d.Get(), "a.md", std::chrono::milliseconds(0)).Ok());
    }
    EXPECT_FALSE(fs::exists(dir / ".a.md.lock"));
  }
}

// A file under the lock's name that is not an empty file of ours is locked
// but never removed; a link there is never followed.
TEST(DocumentLockTest, KeepsFilesNotItsOwn) {
  TempDir dir;
  base::UniqueFd d = OpenDir(dir);
  WriteFile(dir / ".a.md.lock", "someone's notes");
  {
    DocumentLock lock;
    ASSERT_TRUE(lock.Take(d.Get(), "a.md").Ok());
    EXPECT_FALSE(RemoveStaleLock(d.Get(), ".a.md.lock"));
  }
  EXPECT_FALSE(RemoveStaleLock(d.Get(), ".a.md.lock"));
  EXPECT_EQ(ReadFile(dir / ".a.md.lock"), "someone's notes");

  fs::create_symlink(dir / "elsewhere", dir / ".b.md.lock");
  DocumentLock link;
  base::Error err = link.Take(d.Get(), "b.md");
  EXPECT_EQ(err.Errno(), ELOOP) << err.Message();
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  // Held by someone: not stale.
  DocumentLock held;
  ASSERT_TRUE(held.Take(d.Get(), "c.md").Ok());
  EXPECT_FALSE(RemoveStaleLock(d.Get(), ".c.md.lock"));
  EXPECT_TRUE(fs::exists(dir / ".c.md.lock"));
}

// Threads of one process exclude each other too, however often the file
// is made and removed under them.
TEST(DocumentLockConcurrencyTest, OneHolderAtATime) {
  TempDir dir;
  base::UniqueFd d = OpenDir(dir);
  const std::string counter = dir / "count";
  WriteFile(counter, "0");
  constexpr int kThreads = 6, kRounds = 150;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        DocumentLock lock;
        if (!lock.Take(d.Get(), "a.md").Ok()) {
          ++failed;
          continue;
        }
        // A read, then a write: lost increments show any overlap.
        int n = std::stoi(ReadFile(counter));
        WriteFile(counter, std::to_string(n + 1));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ReadFile(counter), std::to_string(kThreads * kRounds));
  EXPECT_EQ(test::TreeNames(dir.path()), std::set<std::string>{"count"});
}

}  // namespace
}  // namespace scribbet::store
