#include "backend/internal/store/read_buffers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace scribbet::store {
namespace {

TEST(ReadBuffersTest, ABufferGivenBackIsTakenAgain) {
  ReadBuffers pool;
  const char* data = nullptr;
  {
    ReadBuffers::Lease a(pool);
    a.get().resize(4096, 'x');
    data = a.get().data();
  }
  EXPECT_EQ(pool.Kept(), 1u);
  ReadBuffers::Lease b(pool);
  EXPECT_EQ(b.get().data(), data);
  EXPECT_EQ(b.get().size(), 4096u);  // its size is capacity, left as it was
  EXPECT_EQ(pool.Kept(), 0u);
}

TEST(ReadBuffersTest, KeepsFewAndSmallOnes) {
  ReadBuffers pool;
  {
    ReadBuffers::Lease big(pool);
    big.get().resize(ReadBuffers::kMaxKeptBytes + 1);
  }
  EXPECT_EQ(pool.Kept(), 0u);
  {
    // A burst on one thread: what it took beyond what a thread keeps is
    // freed as it ends.
    std::vector<std::unique_ptr<ReadBuffers::Lease>> leases;
    for (size_t i = 0; i < ReadBuffers::kMaxKeptPerShard + 3; ++i) {
      leases.push_back(std::make_unique<ReadBuffers::Lease>(pool));
      leases.back()->get().resize(ReadBuffers::kMaxKeptBytes);
    }
  }
  EXPECT_EQ(pool.Kept(), ReadBuffers::kMaxKeptPerShard);
}

// Threads keep their buffers apart, each with its own bound: a thread gets
// back what it gave whatever others did meanwhile, and what all threads
// keep together stays within the pool's bound.
TEST(ReadBuffersConcurrencyTest, EachThreadKeepsItsOwn) {
  ReadBuffers pool;
  const char* mine = nullptr;
  {
    ReadBuffers::Lease a(pool);
    a.get().resize(100);
    mine = a.get().data();
  }
  std::thread([&] {
    for (int i = 0; i < 3; ++i) {
      ReadBuffers::Lease b(pool);
      b.get().assign(50, 'b');  // within what any buffer given has
    }
  }).join();
  {
    ReadBuffers::Lease again(pool);
    EXPECT_EQ(again.get().data(), mine);
  }

  std::vector<std::thread> threads;
  for (size_t t = 0; t < 2 * ReadBuffers::kShards; ++t) {
    threads.emplace_back([&pool] {
      std::vector<std::unique_ptr<ReadBuffers::Lease>> leases;
      for (int i = 0; i < 8; ++i) {
        leases.push_back(std::make_unique<ReadBuffers::Lease>(pool));
        leases.back()->get().resize(1000);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(pool.Kept(),
            ReadBuffers::kShards * ReadBuffers::kMaxKeptPerShard);
}

// A lease taken on one thread may end on another.
TEST(ReadBuffersConcurrencyTest, LeasesMoveBetweenThreads) {
  ReadBuffers pool;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < 500; ++i) {
        auto lease = std::make_unique<ReadBuffers::Lease>(pool);
        lease->get().assign(64, 'a');
        std::thread([l = std::move(lease)]() mutable {
          EXPECT_EQ(l->get(), std::string(64, 'a'));
          l.reset();
        }).join();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_LE(pool.Kept(),
            ReadBuffers::kShards * ReadBuffers::kMaxKeptPerShard);
}

}  // namespace
}  // namespace scribbet::store
