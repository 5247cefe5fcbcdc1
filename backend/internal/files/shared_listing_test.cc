#include "backend/internal/files/shared_listing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "backend/internal/files/turns.h"
#include "backend/platform/http/recorder.h"

namespace scribbet::files {
namespace {

using namespace std::chrono_literals;

Listing OneFile(const std::string& name) {
  Listing l;
  l.files.push_back({name, {}, true, true});
  return l;
}

// Waits (bounded) until done() holds.
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 10'000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

// Requests that come while a walk runs all wait for the next one, which
// serves every one of them: two walks for a hundred requests, and, the
// folder being unchanged, one answer held for all.
TEST(SharedListingConcurrencyTest, RequestsDuringAWalkShareTheNext) {
  constexpr size_t kRequests = 100;
  std::atomic<int> walking{0};
  SharedListing* shared = nullptr;
  SharedListing listings([&]() -> base::Result<SharedListing::Walked> {
    if (walking.fetch_add(1) == 0) {
      // The first walk lasts until every other request waits.
      EXPECT_TRUE(
          Eventually([&] { return shared->Waiting() == kRequests - 1; }));
    }
    return SharedListing::Walked{OneFile("a.md"), std::string("\"t\""), "a"};
  });
  shared = &listings;
  http::MemoryBudget budget(1 << 20);
  std::vector<SharedListing::Answer> answers(kRequests);
  std::atomic<size_t> done{0};
  boost::asio::thread_pool pool(4);
  for (size_t i = 0; i < kRequests; ++i) {
    boost::asio::co_spawn(
        pool,
        [&, i]() -> http::Awaitable<> {
          base::Result<SharedListing::Answer> got =
              co_await listings.Get(&budget);
          if (got.Ok()) answers[i] = *got;
          ++done;
        },
        boost::asio::detached);
  }
  ASSERT_TRUE(Eventually([&] { return done.load() == kRequests; }));
  pool.join();
  EXPECT_EQ(listings.Walks(), 2u);
  EXPECT_EQ(listings.Waiting(), 0u);
  for (const SharedListing::Answer& a : answers) {
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, answers[0]);
    EXPECT_EQ(a->Body(), answers[0]->Body());
  }
  EXPECT_NE(answers[0]->Body().find("\"a.md\""), std::string::npos);
  EXPECT_GT(budget.Used(), 0u);
  answers.clear();
  EXPECT_EQ(budget.Used(), 0u);
}

// A changed folder is a new answer; a failed walk, or an answer the memory
// budget cannot hold, is the error of every request that waited for it.
TEST(SharedListingTest, ChangesFailuresAndRefusals) {
  int walk = 0;
  SharedListing listings([&]() -> base::Result<SharedListing::Walked> {
    switch (walk++) {
      case 0:
        return SharedListing::Walked{OneFile("a.md"), std::string("\"1\""),
                                     "a"};
      case 1:
        return SharedListing::Walked{OneFile("b.md"), std::string("\"2\""),
                                     "b"};
      case 2:
        return base::Error::PathError("open", "data", EACCES);
      default:
        return SharedListing::Walked{OneFile("c.md"), std::nullopt, "c"};
    }
  });
  http::MemoryBudget budget(1 << 20);
  auto first = http::RunSync(listings.Get(&budget));
  auto second = http::RunSync(listings.Get(&budget));
  ASSERT_TRUE(first.Ok() && second.Ok());
  EXPECT_NE(*first, *second);
  EXPECT_NE((*second)->Body().find("b.md"), std::string::npos);
  auto failed = http::RunSync(listings.Get(&budget));
  ASSERT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Err().Message(), "open data: permission denied");
  http::MemoryBudget tiny(16);
  auto refused = http::RunSync(listings.Get(&tiny));
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Err().Kind(), base::ErrorKind::kBusy);
  EXPECT_EQ(tiny.Used(), 0u);
  // Files that settle have no tag yet: the same names and stats are still
  // one answer.
  auto unsettled = http::RunSync(listings.Get(&budget));
  auto again = http::RunSync(listings.Get(&budget));
  ASSERT_TRUE(unsettled.Ok() && again.Ok());
  EXPECT_FALSE((*again)->Tag().has_value());
  EXPECT_EQ(*unsettled, *again);
}

// However many take turns at once, no more than the limit hold one, and
// every one gets its turn.
TEST(TurnsConcurrencyTest, NoMoreThanTheLimitAtOnce) {
  Turns turns(2);
  std::atomic<int> holding{0}, most{0};
  std::atomic<size_t> done{0};
  boost::asio::thread_pool pool(4);
  constexpr size_t kTakers = 40;
  for (size_t i = 0; i < kTakers; ++i) {
    boost::asio::co_spawn(
        pool,
        [&]() -> http::Awaitable<> {
          Turns::Turn turn = co_await turns.Take();
          int now = holding.fetch_add(1) + 1;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          boost::asio::steady_timer t(co_await boost::asio::this_coro::executor,
                                      1ms);
          co_await t.async_wait(boost::asio::use_awaitable);
          holding.fetch_sub(1);
          ++done;
        },
        boost::asio::detached);
  }
  ASSERT_TRUE(Eventually([&] { return done.load() == kTakers; }));
  pool.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(turns.Held(), 0u);
}

}  // namespace
}  // namespace scribbet::files
