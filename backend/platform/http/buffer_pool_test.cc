#include "backend/platform/http/buffer_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "backend/platform/http/in_buffer.h"
#include "backend/platform/http/snapshot.h"

namespace scribbet::http::internal {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(BufferPoolTest, KeepsAtMostItsBlocks) {
  BufferPool pool;
  std::vector<char*> taken;
  for (size_t i = 0; i < BufferPool::kMaxBlocks + 10; ++i) {
    taken.push_back(pool.TakeBlock());
  }
  for (char* b : taken) pool.GiveBlock(b);
  EXPECT_EQ(pool.SpareBlocks(), BufferPool::kMaxBlocks);
  // Taken again from the spares, not made.
  char* again = pool.TakeBlock();
  EXPECT_EQ(pool.SpareBlocks(), BufferPool::kMaxBlocks - 1);
  pool.GiveBlock(again);
}

TEST(BufferPoolTest, LooksFreeWhatWentUntaken) {
  BufferPool pool;
  std::vector<char*> taken;
  for (int i = 0; i < 20; ++i) taken.push_back(pool.TakeBlock());
  for (char* b : taken) pool.GiveBlock(b);
  taken.clear();
  // The first look only marks: nothing has gone unused for a whole period.
  EXPECT_TRUE(pool.Look());
  EXPECT_EQ(pool.SpareBlocks(), 20u);
  // Five are in use during the next period; the fifteen never taken go.
  for (int i = 0; i < 5; ++i) taken.push_back(pool.TakeBlock());
  for (char* b : taken) pool.GiveBlock(b);
  EXPECT_TRUE(pool.Look());
  EXPECT_EQ(pool.SpareBlocks(), 5u);
  // Then, untouched, the rest; an empty pool needs no further looks.
  EXPECT_FALSE(pool.Look());
  EXPECT_EQ(pool.SpareBlocks(), 0u);
}

TEST(BufferPoolTest, StringsAreBoundedInCountSizeAndBytes) {
  static const size_t kInline = std::string().capacity();
  struct Case {
    std::string name;
    size_t capacity;  // of each string given
    size_t given;
    size_t kept;
  };
  const Case cases[] = {
      {"small ones, up to the count", 1000, BufferPool::kMaxStrings + 5,
       BufferPool::kMaxStrings},
      {"large ones, up to the bytes", 60000, 30,
       BufferPool::kMaxStringBytes / 60000},
      {"too large to keep", BufferPool::kMaxKeptString + 1, 3, 0},
      {"inline ones hold nothing", kInline, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferPool pool;
    for (size_t i = 0; i < c.given; ++i) {
      std::string s;
      s.reserve(c.capacity);
      s = "data";
      pool.GiveString(s);
      // Given strings are left empty, holding no storage.
      EXPECT_TRUE(s.empty());
      EXPECT_EQ(s.capacity(), kInline);
    }
    EXPECT_EQ(pool.SpareStrings(), c.kept);
    EXPECT_LE(pool.SpareStringBytes(), BufferPool::kMaxStringBytes);
    if (c.kept > 0) {
      std::string s = pool.TakeString();
      EXPECT_TRUE(s.empty());
      EXPECT_GE(s.capacity(), c.capacity);
      EXPECT_EQ(pool.SpareStrings(), c.kept - 1);
    }
  }
}

TEST(BufferPoolTest, PipesAreReusedOnTheirThreadOnly) {
  BufferPool pool;
  Pipe a;
  ASSERT_TRUE(pool.TakePipe(a));
  EXPECT_GT(a.capacity, 0u);
  pool.GivePipe(a);
  Pipe b;
  ASSERT_TRUE(pool.TakePipe(b));
  EXPECT_EQ(b.rfd, a.rfd);
  EXPECT_EQ(b.wfd, a.wfd);

  // At most kMaxPipes are kept; the rest are closed.
  std::vector<Pipe> pipes{b};
  for (size_t i = 0; i < BufferPool::kMaxPipes; ++i) {
    ASSERT_TRUE(pool.TakePipe(pipes.emplace_back()));
  }
  for (const Pipe& p : pipes) pool.GivePipe(p);
  EXPECT_EQ(pool.SparePipes(), BufferPool::kMaxPipes);
  EXPECT_FALSE(IsOpen(pipes.back().rfd));
  EXPECT_FALSE(IsOpen(pipes.back().wfd));

  // Another thread neither takes the spares nor adds to them.
  Pipe other;
  std::thread([&] {
    ASSERT_TRUE(pool.TakePipe(other));
    pool.GivePipe(other);
  }).join();
  EXPECT_EQ(pool.SparePipes(), BufferPool::kMaxPipes);
  EXPECT_FALSE(IsOpen(other.rfd));
}

TEST(BufferPoolTest, SnapshotsGiveBackOnlyEmptyPipes) {
  char path[] = "/tmp/scribbet-pool-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ASSERT_EQ(::write(fd, "content", 7), 7);
  BufferPool pool;
  int held = -1;
  {
    FileSnapshot s(&pool);
    ASSERT_TRUE(s.Take(fd, FileSnapshot::kMaxBytes));
    EXPECT_EQ(s.Size(), 7);
    held = s.Fd();
  }
  // Still holding the bytes: closed, never reused.
  EXPECT_EQ(pool.SparePipes(), 0u);
  EXPECT_FALSE(IsOpen(held));
  {
    FileSnapshot s(&pool);
    ASSERT_TRUE(s.Take(fd, FileSnapshot::kMaxBytes));
    char buf[16];
    ASSERT_EQ(::read(s.Fd(), buf, sizeof buf), 7);
    s.Consumed(7);
  }
  EXPECT_EQ(pool.SparePipes(), 1u);
  ::close(fd);
}

TEST(InBufferTest, GrowthIsChargedAndBounded) {
  BufferPool pool;
  MemoryBudget budget(20000);
  {
    InBuffer in(pool);
    in.Bound(&budget, 12000);
    std::span<char> space = in.Prepare(4096);
    ASSERT_EQ(space.size(), BufferPool::kBlockSize);
    EXPECT_EQ(budget.Used(), BufferPool::kBlockSize);
    in.Commit(6000);
    // Doubling stops at the bound.
    space = in.Prepare(4096);
    EXPECT_EQ(in.Capacity(), 12000u);
    EXPECT_EQ(budget.Used(), 12000u);
    in.Commit(space.size());
    // Past the budget: refused, and what was held stays.
    EXPECT_TRUE(in.Prepare(9000).empty());
    EXPECT_EQ(in.Size(), 12000u);
    EXPECT_EQ(budget.Used(), 12000u);
    // Most of it consumed: back into one pooled block.
    in.Consume(11000);
    in.Shrink();
    EXPECT_EQ(in.Capacity(), BufferPool::kBlockSize);
    EXPECT_EQ(in.Size(), 1000u);
    EXPECT_EQ(budget.Used(), BufferPool::kBlockSize);
    // Released only when empty.
    in.Release();
    EXPECT_EQ(budget.Used(), BufferPool::kBlockSize);
    in.Consume(1000);
    in.Release();
    EXPECT_EQ(budget.Used(), 0u);
    EXPECT_EQ(pool.SpareBlocks(), 1u);
  }
  EXPECT_EQ(budget.Used(), 0u);
}

}  // namespace
}  // namespace scribbet::http::internal
