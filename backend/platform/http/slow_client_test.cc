// Slow senders at a small scale of the engine's bounds: heads trickled a
// byte at a time are cut, with no answer, once the header timeout has passed
// since their first byte; a body that stops fails the handler's read after
// the body timeout; a body that keeps trickling is never cut and arrives
// whole, however long it takes in all. Other clients are served all along.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/platform/http/engine_test_support.h"

namespace scribbet::http::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool Readable(const Conn& c) {
  pollfd p{c.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

TEST_F(EngineTest, SlowSendersAreBoundedWhileOthersAreServed) {
  // Each trickle's pause is a fiftieth of the timeouts, so that no load on
  // this machine stretches one past them.
  constexpr auto kTimeout = 1000ms;
  constexpr auto kTrickle = 20ms;
  Options opts;
  opts.headerTimeout = kTimeout;
  opts.bodyTimeout = kTimeout;
  opts.idleTimeout = 60s;
  Start(opts);

  constexpr int kHeads = 10;
  std::vector<std::unique_ptr<Conn>> heads;
  std::vector<Clock::time_point> firstByte;
  for (int i = 0; i < kHeads; ++i) {
    heads.push_back(std::make_unique<Conn>(port()));
    firstByte.push_back(Clock::now());
    ASSERT_TRUE(heads.back()->Send("GET /hello HTTP/1.1\r\nHost: x"));
  }

  Conn stalled(port());
  ASSERT_TRUE(stalled.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"
      "0123456789"));
  const auto stalledAt = Clock::now();

  // Longer in all than the body timeout, one byte at a time.
  const std::string trickled(3 * (kTimeout / kTrickle) / 2, 't');
  Conn slow(port());
  ASSERT_TRUE(slow.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                        Num(trickled.size()) + "\r\n\r\n"));

  std::vector<std::optional<Clock::time_point>> cut(kHeads);
  std::optional<Response> stalledAnswer;
  Clock::time_point stalledAnsweredAt;
  size_t sent = 0;
  int served = 0, failed = 0;
  Conn keepAlive(port());
  for (auto end = Clock::now() + 60s; Clock::now() < end;) {
    // One more byte of every head not yet cut; a cut one reads EOF.
    for (int i = 0; i < kHeads; ++i) {
      if (cut[i]) continue;
      if (Readable(*heads[i]) || !heads[i]->Send("x")) {
        cut[i] = Clock::now();
        EXPECT_EQ(heads[i]->ReadAll(1s), "") << "head " << i;
      }
    }
    if (sent < trickled.size()) {
      ASSERT_TRUE(slow.Send(trickled.substr(sent++, 1)));
    }
    if (!stalledAnswer && Readable(stalled)) {
      stalledAnsweredAt = Clock::now();
      stalledAnswer = ParseResponse(stalled.ReadResponse(5s));
    }
    // Others are served meanwhile, on fresh and on kept connections.
    Response fresh = Get("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(keepAlive.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    Response kept = ParseResponse(keepAlive.ReadResponse(5s));
    if (fresh.body == "hello" && kept.body == "hello") {
      ++served;
    } else {
      ++failed;
    }
    bool headsCut = std::all_of(cut.begin(), cut.end(),
                                [](const auto& c) { return c.has_value(); });
    if (headsCut && stalledAnswer && sent == trickled.size()) break;
    std::this_thread::sleep_for(kTrickle);
  }

  for (int i = 0; i < kHeads; ++i) {
    ASSERT_TRUE(cut[i]) << "head " << i << " was never cut";
    // Never before its time.
    EXPECT_GE(*cut[i] - firstByte[i], kTimeout) << "head " << i;
  }
  ASSERT_TRUE(stalledAnswer);
  EXPECT_GE(stalledAnsweredAt - stalledAt, kTimeout);
  EXPECT_EQ(stalledAnswer->body, "len=100 err=i/o timeout");
  EXPECT_EQ(stalledAnswer->Header("Connection"), "close");

  Response done = ParseResponse(slow.ReadResponse(10s));
  EXPECT_EQ(done.body, "len=" + Num(trickled.size()) + " body=" + trickled);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace scribbet::http::testing
