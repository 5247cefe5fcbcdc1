// Request bodies over real loopback sockets: as the handler reads them,
// ended early or badly framed, "100 Continue", and what is left unread.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/platform/http/engine_test_support.h"

namespace scribbet::http::testing {
namespace {

TEST_F(EngineTest, RequestBodies) {
  Start();
  struct Case {
    std::string request;
    std::string body;
  };
  // The third case joins chunks of 5, 1 and 6 bytes into the 12 bytes "hello world!", dropping the
  // ";ext=1" extension and the trailer. Chunked requests report len=-1 because their head
  // announces no length, even when the body turns out empty; a request with neither header has a
  // known length of 0.
  const Case cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "len=5 body=hello"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\n\r\n", "len=0 body="},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n1;ext=1\r\n \r\n6\r\nworld!\r\n0\r\nTrailer: t\r\n\r\n",
       "len=-1 body=hello world!"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       "len=-1 body="},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    Conn c(port());
    ASSERT_TRUE(c.Send(tc.request));
    EXPECT_EQ(ParseResponse(c.ReadResponse()).body, tc.body);
    // Nothing of the body is left to be taken for a request.
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(ParseResponse(c.ReadResponse()).body, "hello");
  }
  // A large body sent in pieces arrives whole.
  Conn c(port());
  std::string big(1 << 20, 'z');
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                     Num(big.size()) + "\r\n\r\n"));
  // Ten pieces of 100000 bytes and a last one of 48576, since substr stops at the end of the
  // string.
  for (size_t i = 0; i < big.size(); i += 100000) {
    ASSERT_TRUE(c.Send(std::string_view(big).substr(i, 100000)));
  }
  EXPECT_EQ(ParseResponse(c.ReadResponse()).body, "len=1048576 body=" + big);
}

TEST_F(EngineTest, BodyEndsEarly) {
  Start();
  // The first request delivers 3 of 10 announced bytes, the second 2 of the 5 in its chunk, so
  // both framings must notice the missing rest.
  for (std::string req :
       {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
        "chunked\r\n\r\n5\r\nab"}) {
    Conn c(port());
    ASSERT_TRUE(c.Send(req));
    // Closes only the sending side: the server sees the end of input, yet its answer can still be
    // read.
    c.ShutdownWrite();
    Response r = ParseResponse(c.ReadAll());
    EXPECT_NE(r.body.find("err=unexpected EOF"), std::string::npos) << r.body;
  }
}

// "zz" is not a hexadecimal size, so nothing tells where this body ends or a next request would
// begin. The handler gets an error, and the connection can't be reused.
TEST_F(EngineTest, BadChunkFailsTheBodyRead) {
  Start();
  Conn c(port());
  ASSERT_TRUE(c.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "zz\r\nhello\r\n0\r\n\r\n"));
  Response r = ParseResponse(c.ReadResponse());
  EXPECT_NE(r.body.find("err="), std::string::npos) << r.body;
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.PeerClosed());
}

TEST_F(EngineTest, ExpectContinue) {
  Start();
  Conn c(port());
  ASSERT_TRUE(
      c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
             "Expect: 100-continue\r\n\r\n"));
  // The interim answer comes when the handler starts reading.
  std::string interim = c.ReadResponse();
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  // The body goes out only after the interim answer, so a server that waited for it before sending
  // the 100 would stall here.
  ASSERT_TRUE(c.Send("hello"));
  EXPECT_EQ(ParseResponse(c.ReadResponse()).body, "len=5 body=hello");

  // A handler that never reads sends no 100 and keeps no connection.
  Conn d(port());
  ASSERT_TRUE(
      d.Send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
             "Expect: 100-continue\r\n\r\n"));
  Response r = ParseResponse(d.ReadResponse());
  EXPECT_EQ(r.status, 200);
  // The five announced bytes were never sent, and the server can't tell whether they will still
  // come, so what follows on this connection would be ambiguous.
  EXPECT_EQ(r.Header("Connection"), "close");

  // Any other expectation fails.
  Response f =
      Get("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nExpect: "
          "x\r\n\r\na");
  EXPECT_EQ(f.status, 417);
}

TEST_F(EngineTest, UnreadBodyIsDrainedOrTheConnectionCloses) {
  Start();
  // Within 256 KiB: drained, the connection is kept.
  {
    Conn c(port());
    // 204800 bytes, below the bound of 262144.
    std::string body(200 * 1024, 'u');
    ASSERT_TRUE(c.Send("POST /first HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       Num(body.size()) + "\r\n\r\n" + body));
    Response r = ParseResponse(c.ReadResponse());
    EXPECT_EQ(r.body, "uuuuuuuu");
    // HTTP/1.1 connections persist by default, so a missing Connection header means this one is
    // kept.
    EXPECT_FALSE(r.Header("Connection").has_value());
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(ParseResponse(c.ReadResponse()).body, "hello");
  }
  // Beyond: answered with "Connection: close", then closed.
  for (std::string te :
       {"Content-Length: 1048576\r\n", "Transfer-Encoding: chunked\r\n"}) {
    SCOPED_TRACE(te);
    Conn c(port());
    std::string body(1 << 20, 'u');
    // The chunk size is hexadecimal: 100000 is 1048576, the length of the body built above.
    if (te.starts_with("Transfer"))
      body = "100000\r\n" + body + "\r\n0\r\n\r\n";
    ASSERT_TRUE(c.Send("POST /first HTTP/1.1\r\nHost: x\r\n" + te + "\r\n"));
    // Sent from a second thread because the server may stop reading before the whole mebibyte is
    // out, and a blocked send here would keep the answer from being read. The result is ignored,
    // as the server may close midway. Until the join only EXPECT checks are used: an ASSERT that
    // returned early would destroy a running thread and end the process.
    std::thread sender([&] { c.Send(body); });
    Response r = ParseResponse(c.ReadResponse());
    EXPECT_EQ(r.body, "uuuuuuuu");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.PeerClosed(10s));
    sender.join();
  }
}

// A failed body read says what kind of failure it was.
TEST_F(EngineTest, BodyErrorsHaveKinds) {
  Options opts;
  // Short, so that the silent peer's case fails quickly; the head limit below is likewise small
  // enough for an 8000-byte chunk extension to pass it.
  opts.bodyTimeout = 200ms;
  opts.maxHeaderBytes = 4096;
  Start(opts);
  using base::ErrorKind;
  const std::string chunked =
      "POST /kind HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // "peer gone early" and "peer silent" send the same bytes and differ only in endWrite, which
  // separates kEof from kTimeout. The last case sends no body at all: the announced length alone
  // must bring the refusal, or the read would end in a timeout instead.
  const struct {
    std::string name;
    std::string request;
    bool endWrite;  // the client closes its side after the request
    ErrorKind kind;
    std::string error;  // empty: any text
  } cases[] = {
      {"peer gone early",
       "POST /kind HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", true,
       ErrorKind::kEof, "unexpected EOF"},
      {"peer gone in a chunk", chunked + "5\r\nab", true, ErrorKind::kEof,
       "unexpected EOF"},
      {"peer silent",
       "POST /kind HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", false,
       ErrorKind::kTimeout, "i/o timeout"},
      {"bad chunk size", chunked + "zz\r\nhello\r\n0\r\n\r\n", false,
       ErrorKind::kInvalid, ""},
      {"chunk line past the head limit",
       chunked + "5;" + std::string(8000, 'e'), false, ErrorKind::kTooLarge,
       "http: chunk line or trailers too long"},
      {"announced past the handler's limit",
       "POST /kind HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n",
       false, ErrorKind::kTooLarge, "request body too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port());
    ASSERT_TRUE(conn.Send(c.request));
    if (c.endWrite) conn.ShutdownWrite();
    std::string body = ParseResponse(conn.ReadResponse(10s)).body;
    // The kind is compared as its number. Matching only the start lets an empty error accept any
    // text after "err=".
    EXPECT_TRUE(body.starts_with("kind=" + Num(static_cast<int>(c.kind)) +
                                 " err=" + c.error))
        << body;
  }
}

TEST_F(EngineTest, WaitingForABodyHoldsNoBuffer) {
  Options opts;
  opts.bodyTimeout = 300ms;
  opts.minRateBytes = 0;
  Start(opts);
  // Bytes that come later, after the "100 Continue" that the wait sends,
  // or never.
  Conn late(port());
  ASSERT_TRUE(late.Send(
      "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
      "Expect: 100-continue\r\n\r\n"));
  EXPECT_EQ(late.ReadResponse(5s), "HTTP/1.1 100 Continue\r\n\r\n");
  // Long enough that the handler is really waiting when the bytes come, and well within the 300 ms
  // body timeout.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(late.Send("hello"));
  EXPECT_EQ(ParseResponse(late.ReadResponse(5s)).body, "waited=ok body=hello");
  // Without a length or chunked framing the body is empty, so the wait succeeds at once instead of
  // running into the timeout.
  EXPECT_EQ(Get("POST /wait HTTP/1.1\r\nHost: x\r\n\r\n").body,
            "waited=ok body=");
  // Five bytes are announced and none sent: the wait times out, the read after it reports the same
  // error, and the connection closes because the body is still outstanding.
  Response stalled = Get(
      "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(stalled.body, "waited=i/o timeout err=i/o timeout");
  EXPECT_EQ(stalled.Header("Connection"), "close");
}

}  // namespace
}  // namespace scribbet::http::testing
