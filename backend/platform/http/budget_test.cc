/*
 * Checks the budget's arithmetic at its edges, then how a lease passes on and returns its bytes,
 * then reservations from several threads. Small limits keep the sums easy to follow, and Used() is
 * compared along the way to show that nothing leaks or goes back twice. The threaded test holds
 * for any interleaving.
 */
#include "backend/platform/http/budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace scribbet::http {
namespace {

TEST(MemoryBudget, RefusesPastTheLimitAndTakesNothing) {
  MemoryBudget b(100);
  EXPECT_TRUE(b.TryReserve(60));
  EXPECT_FALSE(b.TryReserve(41));
  EXPECT_EQ(b.Used(), 60u);
  EXPECT_TRUE(b.TryReserve(40));
  EXPECT_FALSE(b.TryReserve(1));
  b.Release(100);
  EXPECT_EQ(b.Used(), 0u);
  // A request larger than the whole budget never wraps around.
  EXPECT_FALSE(b.TryReserve(static_cast<size_t>(-1)));
}

TEST(BudgetLease, GivesBackOnceWhenDestroyedOrMoved) {
  MemoryBudget b(10);
  {
    BudgetLease a = BudgetLease::Take(&b, 6);
    ASSERT_TRUE(a);
    // 6 + 5 would pass 10, so this temporary is empty and returns nothing when it dies.
    EXPECT_FALSE(BudgetLease::Take(&b, 5));
    BudgetLease moved = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.Used(), 6u);
    moved = BudgetLease::Take(&b, 4);  // the old 6 go back first
    EXPECT_EQ(b.Used(), 4u);
  }
  EXPECT_EQ(b.Used(), 0u);
  BudgetLease unbounded = BudgetLease::Take(nullptr, 1u << 30);
  EXPECT_TRUE(unbounded);
}

TEST(MemoryBudget, ConcurrentReservationsNeverPassTheLimit) {
  MemoryBudget b(1000);
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (b.TryReserve(7)) {
          if (b.Used() > 1000) over = true;
          b.Release(7);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over);
  EXPECT_EQ(b.Used(), 0u);
}

}  // namespace
}  // namespace scribbet::http
