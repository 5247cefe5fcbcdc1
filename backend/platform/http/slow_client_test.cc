// Slow senders at a small scale of the engine's bounds: heads trickled a
// byte at a time are answered 408 and cut once the header timeout has passed
// since their first byte; a body that stops fails the handler's read after
// the body timeout; a body that keeps trickling is never cut by the body
// timeout and arrives whole, however long it takes in all (the least pace,
// tested below, is off here). Other clients are served all along.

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
  opts.minRateBytes = 0;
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
        EXPECT_EQ(heads[i]->ReadAll(1s), kRequestTimeout) << "head " << i;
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

TEST_F(EngineTest, HeadsAndBodiesKeepTheLeastPace) {
  // At least 100 bytes a second; the timeouts are out of reach. The brisk
  // body moves 25 times that, so that no stall of this machine slows it
  // below the pace; the slow ones move a byte a tick, half of it at most.
  constexpr auto kWindow = 1000ms;
  constexpr auto kTick = 20ms;
  Options opts;
  opts.minRateBytes = 100;
  opts.minRateWindow = kWindow;
  opts.headerTimeout = 60s;
  opts.bodyTimeout = 60s;
  Start(opts);

  Conn slowHead(port());
  ASSERT_TRUE(slowHead.Send("GET /hello HTTP/1.1\r\nHost: x"));
  const auto headAt = Clock::now();
  Conn slowBody(port());
  ASSERT_TRUE(slowBody.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n"));
  const std::string brisk(5000, 'b');
  Conn briskBody(port());
  ASSERT_TRUE(briskBody.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                             Num(brisk.size()) + "\r\n\r\n"));
  // A handler that waits before it reads: the body sent at once, and the
  // body that waits for its "100 Continue", are not late.
  const std::string waiting(500, 'w');
  Conn sentAtOnce(port());
  ASSERT_TRUE(sentAtOnce.Send(
      "POST /echo?2500 HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n" +
      waiting));
  Conn continued(port());
  ASSERT_TRUE(continued.Send(
      "POST /echo?1500 HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n"
      "Expect: 100-continue\r\n\r\n"));

  std::optional<Clock::time_point> headCut;
  std::string headAnswer, bodyAnswer, interim;
  bool bodyCut = false;
  size_t sent = 0;
  for (auto end = Clock::now() + 30s;
       Clock::now() < end &&
       !(headCut && bodyCut && sent == brisk.size() && !interim.empty());) {
    if (interim.empty() && Readable(continued)) {
      interim = continued.ReadResponse(5s);
      ASSERT_TRUE(continued.Send(waiting));
    }
    if (!headCut) {
      if (Readable(slowHead) || !slowHead.Send("x")) {
        headCut = Clock::now();
        headAnswer = slowHead.ReadAll(5s);
      }
    }
    if (!bodyCut) {
      if (Readable(slowBody) || !slowBody.Send("y")) {
        bodyCut = true;
        bodyAnswer = slowBody.ReadAll(5s);
      }
    }
    if (sent < brisk.size()) {
      ASSERT_TRUE(briskBody.Send(brisk.substr(sent, 50)));
      sent += 50;
    }
    std::this_thread::sleep_for(kTick);
  }

  ASSERT_TRUE(headCut);
  EXPECT_GE(*headCut - headAt, kWindow);
  EXPECT_EQ(headAnswer, kRequestTimeout);
  ASSERT_TRUE(bodyCut);
  EXPECT_EQ(bodyAnswer, kRequestTimeout);
  std::vector<base::Error> errs = events_.bodyErrors.All();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].Is(base::ErrorKind::kTimeout));
  EXPECT_EQ(errs[0].Message(),
            "http: request body slower than 100 bytes in 1s");

  EXPECT_EQ(ParseResponse(briskBody.ReadResponse(10s)).body,
            "len=" + Num(brisk.size()) + " body=" + brisk);
  EXPECT_EQ(ParseResponse(sentAtOnce.ReadResponse(10s)).body,
            "len=500 body=" + waiting);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(ParseResponse(continued.ReadResponse(10s)).body,
            "len=500 body=" + waiting);
}

}  // namespace
}  // namespace scribbet::http::testing
