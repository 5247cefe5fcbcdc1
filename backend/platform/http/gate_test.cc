/*
 * Exercises the gate's wait, partly across threads: it gives true once the shards are empty, and
 * false at its deadline or after a wake while something is still counted. The mark is taken before
 * the wait, so a wake that falls between the two still ends it.
 */
#include "backend/platform/http/gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace scribbet::http::internal {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(GateConcurrencyTest, WaitEndsWhenTheLastShardEmpties) {
  Gate gate(4);
  for (size_t i = 0; i < 4; ++i) {
    // Two entries a shard: the Leave that takes the count from 2 to 1 wakes nobody, the one from 1
    // to 0 does.
    gate.Enter(i);
    gate.Enter(i);
  }
  gate.Close();
  uint64_t mark = gate.Mark();
  std::vector<std::thread> leavers;
  for (size_t i = 0; i < 4; ++i) {
    leavers.emplace_back([&gate, i] {
      gate.Leave(i);
      gate.Leave(i);
    });
  }
  // Woken by each shard that empties; the count is zero only after all.
  while (!gate.Wait(mark, Clock::now() + 60s)) mark = gate.Mark();
  EXPECT_EQ(gate.Count(), 0u);
  for (auto& t : leavers) t.join();
}

TEST(GateConcurrencyTest, WaitEndsAtItsDeadlineWhileBusy) {
  Gate gate(2);
  gate.Enter(1);
  gate.Close();
  EXPECT_FALSE(gate.Wait(gate.Mark(), Clock::now() + 20ms));
  EXPECT_EQ(gate.Count(), 1u);
  gate.Leave(1);
  EXPECT_TRUE(gate.Wait(gate.Mark(), Clock::now() + 60s));
}

TEST(GateConcurrencyTest, WakeEndsTheWaitToLookAgain) {
  Gate gate(1);
  gate.Enter(0);
  gate.Close();
  uint64_t mark = gate.Mark();
  std::thread waker([&] { gate.Wake(); });
  EXPECT_FALSE(gate.Wait(mark, Clock::now() + 60s));
  waker.join();
  // A wake that came before the wait began is not lost.
  mark = gate.Mark();
  gate.Wake();
  EXPECT_FALSE(gate.Wait(mark, Clock::now() + 60s));
  gate.Leave(0);
}

TEST(GateConcurrencyTest, LeavingBeforeTheCloseWakesNobody) {
  Gate gate(1);
  gate.Enter(0);
  uint64_t mark = gate.Mark();
  gate.Leave(0);
  EXPECT_EQ(gate.Mark(), mark);
  // The mark is unchanged and the deadline is already here, so the true comes from the count
  // alone, which Wait reads before it would sleep.
  EXPECT_TRUE(gate.Wait(mark, Clock::now()));
}

}  // namespace
}  // namespace scribbet::http::internal
