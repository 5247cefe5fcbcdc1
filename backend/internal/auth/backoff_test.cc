#include "backend/internal/auth/backoff.h"

#include <gtest/gtest.h>

#include <chrono>

namespace scribbet::auth {
namespace {

using namespace std::chrono_literals;
using Clock = Backoff::Clock;

TEST(BackoffTest, DelayDoublesUpToItsBound) {
  EXPECT_EQ(Backoff::DelayAfter(0), 0s);
  EXPECT_EQ(Backoff::DelayAfter(1), 1s);
  EXPECT_EQ(Backoff::DelayAfter(2), 2s);
  EXPECT_EQ(Backoff::DelayAfter(5), 16s);
  EXPECT_EQ(Backoff::DelayAfter(9), 256s);
  EXPECT_EQ(Backoff::DelayAfter(10), Backoff::kMaxDelay);
  EXPECT_EQ(Backoff::DelayAfter(4'000'000'000u), Backoff::kMaxDelay);
}

// A guesser that tries each time the server lets it: 1,000 wrong passwords
// take at least 10 minutes, while another address may try at every moment.
TEST(BackoffTest, ThousandGuessesTakeTenMinutesAndOthersAreNotSlowed) {
  Backoff b;
  Clock::time_point now{};
  const Clock::time_point start = now;
  for (int i = 0; i < 1000; ++i) {
    Clock::duration wait = b.Begin("192.0.2.1", now);
    if (wait > Clock::duration::zero()) {
      // Tries before the time are refused and change nothing.
      EXPECT_EQ(b.Begin("192.0.2.1", now + wait - 1ms), 1ms);
      now += wait;
      ASSERT_EQ(b.Begin("192.0.2.1", now), Clock::duration::zero());
    }
    b.Failed("192.0.2.1", now);
    EXPECT_EQ(b.Begin("198.51.100.9", now), Clock::duration::zero());
    b.Abandoned("198.51.100.9");
  }
  EXPECT_GE(now - start, 10min);
  EXPECT_GE(now - start, 999 * Backoff::kMaxDelay - 1h);
}

TEST(BackoffTest, OneTryAtATimePerAddress) {
  Backoff b;
  Clock::time_point now{};
  ASSERT_EQ(b.Begin("192.0.2.1", now), Clock::duration::zero());
  // A second guess in parallel waits for the first.
  EXPECT_GT(b.Begin("192.0.2.1", now), Clock::duration::zero());
  b.Abandoned("192.0.2.1");
  EXPECT_EQ(b.Begin("192.0.2.1", now), Clock::duration::zero());
  b.Failed("192.0.2.1", now);
  EXPECT_EQ(b.Wait("192.0.2.1", now), 1s);
}

TEST(BackoffTest, SuccessAndTimeForget) {
  Backoff b;
  Clock::time_point now{};
  for (int i = 0; i < 5; ++i) {
    now += b.Wait("192.0.2.1", now);
    ASSERT_EQ(b.Begin("192.0.2.1", now), Clock::duration::zero());
    b.Failed("192.0.2.1", now);
  }
  EXPECT_EQ(b.Wait("192.0.2.1", now), 16s);
  // A day without failures starts afresh: the next failure waits 1 s.
  now += Backoff::kForget;
  ASSERT_EQ(b.Begin("192.0.2.1", now), Clock::duration::zero());
  b.Failed("192.0.2.1", now);
  EXPECT_EQ(b.Wait("192.0.2.1", now), 1s);
  now += 1s;
  ASSERT_EQ(b.Begin("192.0.2.1", now), Clock::duration::zero());
  b.Succeeded("192.0.2.1");
  EXPECT_EQ(b.Wait("192.0.2.1", now), Clock::duration::zero());
}

TEST(BackoffTest, AnIPv6ClientIsKnownByItsNetwork) {
  EXPECT_EQ(Backoff::KeyOf("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(Backoff::KeyOf("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(Backoff::KeyOf("::ffff:192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(Backoff::KeyOf("unknown"), "unknown");
  // Any program here may take any loopback address: they are one client.
  for (const char* here : {"127.0.0.1", "127.0.0.2", "127.255.3.4", "::ffff:127.0.0.9"}) {
    EXPECT_EQ(Backoff::KeyOf(here), "127.0.0.0/8") << here;
  }
  EXPECT_EQ(Backoff::KeyOf("::1"), "::/64");
  Backoff b;
  Clock::time_point now{};
  ASSERT_EQ(b.Begin("2001:db8:1:2::1", now), Clock::duration::zero());
  b.Failed("2001:db8:1:2::1", now);
  EXPECT_EQ(b.Wait("2001:db8:1:2:ffff::7", now), 1s);
  EXPECT_EQ(b.Wait("2001:db8:1:3::1", now), Clock::duration::zero());
  ASSERT_EQ(b.Begin("127.0.0.1", now), Clock::duration::zero());
  b.Failed("127.0.0.1", now);
  EXPECT_EQ(b.Wait("127.0.0.2", now), 1s);
}

}  // namespace
}  // namespace scribbet::auth
