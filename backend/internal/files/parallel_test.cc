/*
 * Runs ParallelFor and TaskGroup both on the calling thread alone and with helpers, and counts in
 * atomics what was called, since calls may overlap on several threads.
 */
#include "backend/internal/files/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace scribbet::files {
namespace {

TEST(ParallelForTest, EveryItemOnceInRangesOfTheGrain) {
  // 7 is less than one grain, and 1000 is 62 ranges of 16 with a last one of 8.
  for (size_t n : {0u, 1u, 7u, 1000u}) {
    for (int helpers : {0, 3}) {
      std::vector<std::atomic<int>> seen(n);
      std::atomic<bool> tooLong{false};
      ParallelFor(
          n, 16,
          [&](size_t first, size_t last) {
            if (last - first > 16 || first % 16 != 0) tooLong = true;
            for (size_t i = first; i < last; ++i) ++seen[i];
          },
          helpers);
      EXPECT_FALSE(tooLong.load()) << n;
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(seen[i].load(), 1) << n << " " << i;
    }
  }
}

// A tree of tasks, each adding its children: all run before Run returns.
TEST(TaskGroupTest, RunsEveryTaskAdded) {
  std::atomic<int> ran{0};
  std::function<void(TaskGroup&, int)> node = [&](TaskGroup& g, int depth) {
    ++ran;
    if (depth == 0) return;
    // Each task copies depth, which ends with this call, but refers to node, which outlives Run.
    for (int k = 0; k < 3; ++k)
      g.Add([&node, depth](TaskGroup& g2) { node(g2, depth - 1); });
  };
  for (int helpers : {0, 4}) {
    ran = 0;
    TaskGroup::Run([&](TaskGroup& g) { node(g, 5); }, helpers);
    // Depths 5 down to 0 make six levels, each three times the one before: 364 tasks.
    EXPECT_EQ(ran.load(), 1 + 3 + 9 + 27 + 81 + 243) << helpers;
  }
}

}  // namespace
}  // namespace scribbet::files
