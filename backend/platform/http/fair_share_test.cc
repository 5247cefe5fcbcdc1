// Connection slots shared among client addresses over real loopback
// sockets: one address cannot take the slots another needs, and past the
// slots the connections that only wait make room, longest waiting first.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/platform/http/engine_test_support.h"

namespace scribbet::http::testing {
namespace {

// A connection from that address that made one request and now waits;
// its answer's status in *status.
std::unique_ptr<Conn> Waiting(int port, const char* from, int* status) {
  auto c = std::make_unique<Conn>(port, "127.0.0.1", from);
  *status = 0;
  if (c->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n")) {
    *status = ParseResponse(c->ReadResponse(10s)).status;
  }
  return c;
}

TEST_F(EngineTest, SlotsAreSharedAmongAddresses) {
  Options opts;
  opts.maxConns = 64;
  Start(opts);
  // Alone, one address takes all but an eighth: what it asks past that is
  // answered 503 at once.
  std::vector<std::unique_ptr<Conn>> a;
  int status = 0;
  for (int i = 0; i < 56; ++i) {
    a.push_back(Waiting(port(), "127.0.0.2", &status));
    ASSERT_EQ(status, 200) << i;
  }
  for (int i = 0; i < 4; ++i) {
    auto c = std::make_unique<Conn>(port(), "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    Response r = ParseResponse(c->ReadAll(10s));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.Header("Retry-After"), "1");
  }
  // Another address comes in all the same; past the slots, the first
  // address's connections that waited longest close to make room.
  std::vector<std::unique_ptr<Conn>> b;
  for (int i = 0; i < 16; ++i) {
    b.push_back(Waiting(port(), "127.0.0.3", &status));
    ASSERT_EQ(status, 200) << i;
  }
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(a[i]->PeerClosed(10s)) << i;
  // The rest of both still work.
  for (auto* c : {a[8].get(), a.back().get(), b[0].get(), b.back().get()}) {
    ASSERT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(ParseResponse(c->ReadResponse(10s)).body, "hello");
  }
}

}  // namespace
}  // namespace scribbet::http::testing
