// What a handler learns of its client while it answers, over real loopback
// sockets: a client that reads nothing holds back a streamed answer, which
// fails once the write timeout passes; a client that leaves is seen leaving
// (ClientGone), one that stays or sends its next request is not.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <thread>

#include "backend/platform/http/engine_test_support.h"

namespace scribbet::http::testing {
namespace {

TEST_F(EngineTest, AStreamedAnswerWaitsForItsReader) {
  Options opts;
  opts.writeTimeout = 500ms;
  opts.minRateBytes = 0;
  Start(opts);
  // 640 MiB asked, none read: each Write waits for the socket, so the
  // handler gets no further than the socket buffers hold, and fails once
  // nothing more is taken for the write timeout.
  Conn c(port());
  ASSERT_TRUE(c.Send("GET /stream?10000 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::vector<base::Error> errs;
  for (auto end = std::chrono::steady_clock::now() + 30s;
       errs.empty() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
    errs = events_.sendErrors.All();
  }
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].Is(base::ErrorKind::kTimeout));
  EXPECT_EQ(errs[0].Message(), "write: i/o timeout");
  // Far less than was asked: what the kernel's buffers took.
  EXPECT_LT(events_.streamed.Get(), 1000);
  EXPECT_TRUE(c.PeerClosed(10s));
  EXPECT_EQ(Get("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
}

TEST_F(EngineTest, AHandlerSeesItsClientLeave) {
  Start();
  struct Case {
    const char* name;
    std::string request;
    enum { kClose, kReset, kStay } then;
    bool left;
    std::string answer;  // when it stays
  };
  const std::string post =
      "POST /gone?5000 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  const Case cases[] = {
      {"closes", "GET /gone?5000 HTTP/1.1\r\nHost: x\r\n\r\n", Case::kClose,
       true, ""},
      {"resets", "GET /gone?5000 HTTP/1.1\r\nHost: x\r\n\r\n", Case::kReset,
       true, ""},
      {"closes after its body", post, Case::kClose, true, ""},
      {"stays", "GET /gone?300 HTTP/1.1\r\nHost: x\r\n\r\n", Case::kStay,
       false, "stayed 0"},
      // The next request's bytes are no leaving; they are answered next.
      {"sends its next request",
       "GET /gone?300 HTTP/1.1\r\nHost: x\r\n\r\n"
       "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       Case::kStay, false, "stayed 0"},
  };
  int left = 0, stayed = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = std::make_unique<Conn>(port());
    ASSERT_TRUE(c->Send(tc.request));
    if (tc.then == Case::kClose) {
      c->ShutdownWrite();
    } else if (tc.then == Case::kReset) {
      linger l{1, 0};
      ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      c.reset();
    }
    if (tc.left) {
      // Seen well before the handler's own wait of 5 s runs out.
      auto began = std::chrono::steady_clock::now();
      EXPECT_TRUE(events_.left.WaitFor(++left, 4s));
      EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
    } else {
      EXPECT_EQ(ParseResponse(c->ReadResponse(10s)).body, tc.answer);
      EXPECT_TRUE(events_.stayed.WaitFor(++stayed));
      if (tc.request.find("/hello") != std::string::npos) {
        EXPECT_EQ(ParseResponse(c->ReadResponse(10s)).body, "hello");
      }
    }
  }
  EXPECT_EQ(events_.left.Get(), 3);
  EXPECT_EQ(events_.stayed.Get(), 2);
}

}  // namespace
}  // namespace scribbet::http::testing
