// The graceful shutdown over real loopback sockets: idle connections are
// closed at once, busy ones are waited for until the deadline, silent new
// ones until their grace ends, and no answer is cut.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backend/platform/http/engine_test_support.h"

namespace scribbet::http::testing {
namespace {

// A connection that has been answered once, and so is idle.
std::unique_ptr<Conn> IdleConn(int port) {
  auto c = std::make_unique<Conn>(port);
  EXPECT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ParseResponse(c->ReadResponse()).body, "hello");
  return c;
}

TEST_F(EngineTest, ShutdownClosesIdleAndWaitsForBusy) {
  Start();
  auto idle = IdleConn(port());
  Conn busy(port());
  ASSERT_TRUE(busy.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(events_.hold.AwaitEntered());

  auto shutdown =
      std::async(std::launch::async, [&] { return server_->Shutdown(60s); });
  // Idle ones go at once, and by then nothing is accepted any more.
  EXPECT_TRUE(idle->PeerClosed(10s));
  EXPECT_FALSE(Conn(port()).ok());
  EXPECT_EQ(shutdown.wait_for(0s), std::future_status::timeout);

  // The busy one finishes its answer, which closes it, and the shutdown
  // ends without an error.
  events_.hold.Release();
  Response r = ParseResponse(busy.ReadResponse(10s));
  EXPECT_EQ(r.body, "held");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(busy.PeerClosed());
  base::Error err = shutdown.get();
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(EngineTest, BusyHandlerRunsIntoTheDeadline) {
  Start();
  Conn busy(port());
  ASSERT_TRUE(busy.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(events_.hold.AwaitEntered());
  base::Error err = server_->Shutdown(200ms);
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  EXPECT_TRUE(err.Is(base::ErrorKind::kTimeout));
  // Left running: it answers when it can, and closes.
  events_.hold.Release();
  Response r = ParseResponse(busy.ReadResponse(10s));
  EXPECT_EQ(r.body, "held");
  EXPECT_EQ(r.Header("Connection"), "close");
}

// Whether the head's first bytes were read before the shutdown or not, the
// connection keeps it busy, and the request is answered after it.
TEST_F(EngineTest, ShutdownDeadlineWithHalfSentRequest) {
  Start();
  Conn c(port());
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost"));
  // Accepted in order: once a later connection is answered, c is known.
  ASSERT_EQ(Get("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
  base::Error err = server_->Shutdown(200ms);
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  ASSERT_TRUE(c.Send(": x\r\n\r\n"));
  Response r = ParseResponse(c.ReadResponse());
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.Header("Connection"), "close");
}

TEST_F(EngineTest, ShutdownWaitsForAConnectionThatHasSentNothing) {
  Start();
  Conn quiet(port());
  // Accepted in order: once a later connection is answered, quiet is known.
  ASSERT_EQ(Get("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
  // Within its grace (5 whole seconds): it counts as busy.
  EXPECT_EQ(server_->Shutdown(200ms).Message(), "context deadline exceeded");
  EXPECT_FALSE(quiet.PeerClosed(100ms));
}

TEST_F(EngineTest, SilentConnectionIsClosedOnceItsGraceEnds) {
  Options opts;
  opts.silentGrace = 1s;
  Start(opts);
  Conn quiet(port());
  ASSERT_EQ(Get("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
  // The wait ends when the grace does, well before the deadline.
  base::Error err = server_->Shutdown(60s);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(quiet.PeerClosed(10s));
}

TEST_F(EngineTest, ShutdownBeforeListening) {
  Make();
  EXPECT_FALSE(server_->Shutdown(1s));
  EXPECT_TRUE(IsServerClosed(server_->Listen()));
  EXPECT_TRUE(IsServerClosed(server_->Serve()));
}

TEST_F(EngineTest, ShutdownBetweenListenAndServe) {
  Make();
  ASSERT_FALSE(server_->Listen());
  const int listened = server_->Port();
  EXPECT_FALSE(server_->Shutdown(1s));
  EXPECT_FALSE(Conn(listened).ok());
  EXPECT_TRUE(IsServerClosed(server_->Serve()));
}

// Every answer that arrives while the server shuts down under load is
// whole, and the shutdown completes.
TEST_F(EngineTest, ShutdownUnderLoad) {
  Options opts;
  opts.threads = 4;
  Start(opts);
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      while (!stop.load()) {
        Conn c(port());
        if (!c.ok()) return;
        for (int i = 0; i < 20; ++i) {
          if (!c.Send("GET /size/3000 HTTP/1.1\r\nHost: x\r\n\r\n")) break;
          std::string raw = c.ReadResponse();
          if (raw.empty()) break;
          if (ParseResponse(raw).body.size() != 3000) broken.fetch_add(1);
        }
      }
    });
  }
  // Under way: many answers have gone out.
  EXPECT_TRUE(events_.answered.WaitFor(200, 30s));
  EXPECT_FALSE(server_->Shutdown(10s));
  stop.store(true);
  for (auto& t : clients) t.join();
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
}  // namespace scribbet::http::testing
