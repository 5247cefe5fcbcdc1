#include "backend/platform/http/rate.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace scribbet::http::internal {
namespace {

using namespace std::chrono_literals;
using Clock = MinRate::Clock;

TEST(MinRateTest, DeadlineIsTheEndOfTheFirstWindowThatFallsShort) {
  // At least 100 bytes in every 10 s, from t = 0.
  struct Case {
    const char* name;
    std::vector<std::pair<int, size_t>> arrivals;  // ms, bytes
    int now;                                       // ms
    int due;                                       // ms
  };
  const Case cases[] = {
      {"nothing yet: the first window", {}, 0, 10000},
      {"too little in the first window", {{3000, 99}}, 4000, 10000},
      {"enough: until it drops out", {{3000, 100}}, 4000, 13000},
      {"the newest that still makes it", {{1000, 60}, {5000, 60}, {9000, 60}},
       9500, 15000},
      {"past the first window", {{1000, 500}, {12000, 50}, {14000, 50}},
       15000, 22000},
      {"fell short already: due now or before",
       {{1000, 500}, {12000, 50}},
       15000, 10000},
      {"old arrivals no longer count", {{1000, 500}}, 20000, 10000},
      // Arrivals close together share an entry timed at the later one.
      {"close together", {{2000, 50}, {2100, 50}}, 3000, 12100},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    MinRate r;
    r.Set(100, 10s);
    const Clock::time_point t0{};
    r.Start(t0);
    for (auto [ms, bytes] : tc.arrivals) {
      r.Add(bytes, t0 + std::chrono::milliseconds(ms));
    }
    Clock::time_point due = r.Deadline(t0 + std::chrono::milliseconds(tc.now));
    EXPECT_EQ(due - t0, std::chrono::milliseconds(tc.due));
  }
}

TEST(MinRateTest, ManyArrivalsStayBoundedAndLenient) {
  MinRate r;
  r.Set(1000, 10s);
  const Clock::time_point t0{};
  r.Start(t0);
  // A byte every millisecond for a minute: 10,000 in every window.
  for (int ms = 1; ms <= 60000; ++ms) {
    r.Add(1, t0 + std::chrono::milliseconds(ms));
  }
  Clock::time_point due = r.Deadline(t0 + 60s);
  // Exactly: 1,000 bytes ago was at 59 s, due at 69 s; the entries that
  // share their time may only make it later, by one slot at most.
  EXPECT_GE(due - t0, 69s - 1ms);
  EXPECT_LE(due - t0, 69s + 10000ms / 16);
}

TEST(MinRateTest, NoRuleWithoutBytesOrWindow) {
  MinRate r;
  EXPECT_FALSE(r.On());
  EXPECT_EQ(r.Deadline(Clock::now()), Clock::time_point::max());
  r.Set(0, 10s);
  EXPECT_EQ(r.Deadline(Clock::now()), Clock::time_point::max());
}

}  // namespace
}  // namespace scribbet::http::internal
