// The engine over real loopback sockets: framing, keep-alive, request
// heads and targets, its own answers, handler failures and timeouts.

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

// Drives the HTTP engine with raw request bytes over loopback connections and checks the answers
// byte for byte or in parsed form. Each test calls Start before it uses port(), sends through a
// Conn, and then reads either one framed answer, which leaves the connection open for another
// request, or all bytes up to the close where the close itself matters. Tables of cases cover
// framing, targets and malformed requests. Later tests cover failing handlers, timeouts and
// parallel clients. The last one uses process-wide counters that the hooks update from the
// event-loop threads and that are never reset, so its exact counts hold for one run per process.
TEST_F(EngineTest, SmallBodyGetsLengthDateAndKeepAlive) {
  Start();
  Conn c(port());
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string raw = c.ReadResponse();
  Response r = ParseResponse(raw);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.Header("Content-Length"), "5");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_TRUE(r.Header("Date").has_value());
  EXPECT_FALSE(r.Header("Connection").has_value());
  EXPECT_EQ(r.body, "hello");
  // The handler's fields come first, then the engine's.
  EXPECT_LT(raw.find("Content-Type"), raw.find("Date"));
  EXPECT_LT(raw.find("Date"), raw.find("Content-Length"));
  // Same connection, next request.
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ParseResponse(c.ReadResponse()).body, "hello");
}

// Runs each case on a fresh connection. The pair 2048 and 2049 pins the boundary: a body of up to
// 2048 bytes is measured and gets a Content-Length, while one byte more turns the answer chunked
// unless the handler declared the length itself, as /declared does with 3000.
TEST_F(EngineTest, Framing) {
  Start();
  struct Case {
    std::string request;
    // An empty optional means that the field must be absent, which is not the same as "0": status
    // 201 sends a zero length, while 204 and 304 send none.
    std::optional<std::string> length;
    bool chunked;
    size_t bodySize;
  };
  const Case cases[] = {
      {"GET /size/2048 HTTP/1.1\r\nHost: x\r\n\r\n", "2048", false, 2048},
      {"GET /size/2049 HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt, true, 2049},
      // Many small writes that stay within 2048 bytes are still measured.
      {"GET /size/2048?n=16 HTTP/1.1\r\nHost: x\r\n\r\n", "2048", false, 2048},
      {"GET /size/5000?n=7 HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt, true,
       5000},
      {"GET /size/0 HTTP/1.1\r\nHost: x\r\n\r\n", "0", false, 0},
      {"GET /status/201 HTTP/1.1\r\nHost: x\r\n\r\n", "0", false, 0},
      {"GET /declared HTTP/1.1\r\nHost: x\r\n\r\n", "3000", false, 3000},
      {"GET /status/204 HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt, false, 0},
      {"GET /status/304 HTTP/1.1\r\nHost: x\r\n\r\n", std::nullopt, false, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    Conn c(port());
    ASSERT_TRUE(c.Send(tc.request));
    Response r = ParseResponse(c.ReadResponse());
    // Compares presence as well as value, so the 2049 case also proves that no length is sent next
    // to the chunked coding.
    EXPECT_EQ(r.Header("Content-Length"), tc.length);
    EXPECT_EQ(r.Header("Transfer-Encoding").has_value(), tc.chunked);
    EXPECT_EQ(r.chunked, tc.chunked);
    EXPECT_EQ(r.body.size(), tc.bodySize);
    EXPECT_TRUE(r.Header("Date").has_value());
    // The connection stays usable after every kind of framing.
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    // A missing or surplus byte in the first answer would shift the start of this one, so a
    // correct body here also confirms where the first answer ended.
    EXPECT_EQ(ParseResponse(c.ReadResponse()).body, "hello");
  }
}

TEST_F(EngineTest, HeadCarriesTheHeadersOfGetWithoutBody) {
  Start();
  struct Case {
    std::string path;
    std::optional<std::string> length;
  };
  const Case cases[] = {
      {"/hello", "5"}, {"/size/2049", std::nullopt}, {"/declared", "3000"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    Conn c(port());
    // A second request right behind shows that no body bytes were sent.
    ASSERT_TRUE(
        c.Send("HEAD " + tc.path + " HTTP/1.1\r\nHost: x\r\n\r\n" +
               "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // The second request asks for the close, which ends the stream. Reading everything avoids
    // having to frame a HEAD answer, whose Content-Length announces bytes that do not follow.
    std::string raw = c.ReadAll();
    size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // The 4 keeps the blank line in the head; the rest of raw then begins where a body would.
    Response head = ParseResponse(raw.substr(0, end + 4));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Length"), tc.length);
    // For /size/2049 a GET would be chunked, but the HEAD answer names neither a length nor a
    // coding.
    EXPECT_FALSE(head.Header("Transfer-Encoding").has_value());
    // The GET's status line must follow the HEAD's blank line directly; a single body byte would
    // stand in front of it.
    EXPECT_TRUE(raw.substr(end + 4).starts_with("HTTP/1.1 200 OK\r\n")) << raw;
  }
}

TEST_F(EngineTest, Http10) {
  Start();
  // Without keep-alive: answered and closed, no Connection field.
  {
    Conn c(port());
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.0\r\n\r\n"));
    std::string raw = c.ReadAll();
    Response r = ParseResponse(raw);
    // The status line says HTTP/1.1 even though the request was HTTP/1.0.
    EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.Header("Content-Length"), "5");
    EXPECT_FALSE(r.Header("Connection").has_value());
    EXPECT_EQ(r.body, "hello");
  }
  // With keep-alive: answered in kind and kept open.
  {
    Conn c(port());
    ASSERT_TRUE(
        c.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    Response r = ParseResponse(c.ReadResponse());
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
    ASSERT_TRUE(
        c.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    EXPECT_EQ(ParseResponse(c.ReadResponse()).body, "hello");
  }
  // A long body can not be chunked for HTTP/1.0: it ends with the connection.
  {
    Conn c(port());
    ASSERT_TRUE(
        c.Send("GET /size/3000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    std::string raw = c.ReadAll();
    Response r = ParseResponse(raw);
    EXPECT_FALSE(r.Header("Content-Length").has_value());
    EXPECT_FALSE(r.Header("Transfer-Encoding").has_value());
    // Keep-alive was asked for but is not granted, because only the close can mark the end of this
    // body.
    EXPECT_FALSE(r.Header("Connection").has_value());
    // Counts the body from the raw bytes: everything after the blank line, whose own 4 bytes are
    // subtracted.
    EXPECT_EQ(raw.size() - raw.find("\r\n\r\n") - 4, 3000u);
  }
}

TEST_F(EngineTest, ConnectionClose) {
  Start();
  // In the first request the client asks for the close; the second has no Connection field, so
  // there the decision comes from the server's side.
  for (std::string req :
       {"GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "GET /close HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    SCOPED_TRACE(req);
    Conn c(port());
    ASSERT_TRUE(c.Send(req));
    Response r = ParseResponse(c.ReadResponse());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.PeerClosed());
  }
}

TEST_F(EngineTest, HandlerFieldsCanNotBreakTheHead) {
  Start();
  Conn c(port());
  ASSERT_TRUE(c.Send("GET /fields HTTP/1.1\r\nHost: x\r\n\r\n"));
  Response r = ParseResponse(c.ReadResponse());
  // The text that looks like a second field stays inside the value of X-A, so it can not become a
  // field of its own.
  EXPECT_EQ(r.Header("X-A"), "a  X-Evil: 1");
  EXPECT_FALSE(r.Header("X-Evil").has_value());
  EXPECT_FALSE(r.Header("Bad Name").has_value());
  EXPECT_FALSE(r.Header("Transfer-Encoding").has_value());
  EXPECT_FALSE(r.Header("X-Late").has_value());
  EXPECT_EQ(r.Header("Content-Length"), "2");
  EXPECT_EQ(r.body, "ok");
}

// All 20 requests go out in one send, before any answer is read, so the engine has to separate
// them itself and keep their order.
TEST_F(EngineTest, PipelinedRequestsAnswerInOrder) {
  Start();
  Conn c(port());
  std::string batch;
  for (int i = 0; i < 20; ++i) {
    batch += "GET /info?i=" + Num(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  }
  ASSERT_TRUE(c.Send(batch));
  for (int i = 0; i < 20; ++i) {
    Response r = ParseResponse(c.ReadResponse());
    // The trailing space matters: without it, "query=i=1" would also match the answers for 10 to
    // 19.
    EXPECT_NE(r.body.find("query=i=" + Num(i) + " "), std::string::npos)
        << r.body;
  }
}

TEST_F(EngineTest, RequestTarget) {
  Start();
  struct Case {
    std::string target;
    // Only a part of the handler's report, so a case may leave out the fields it does not care
    // about.
    std::string want;
  };
  // The path is decoded once and raw keeps the original: %20 becomes a space and %2F a slash,
  // which gives "/a b//" in the first case. A plus sign stays a plus. "/a?" has an empty query but
  // still has=1, unlike a target without a question mark. The absolute form takes its host from
  // the target, not from the Host field. A bad escape passes in the query, whereas in a path it is
  // a bad request.
  const Case cases[] = {
      {"/a%20b/%2F%C3%A9?x=%20&y",
       "path=/a b//\xC3\xA9 raw=/a%20b/%2F%C3%A9 query=x=%20&y has=1"},
      {"/a?", "path=/a raw=/a query= has=1"},
      {"/a+b|c^{\"d\"}", "path=/a+b|c^{\"d\"} raw=/a+b|c^{\"d\"} query= has=0"},
      {"/\xC3\xA9t\xC3\xA9", "path=/\xC3\xA9t\xC3\xA9 raw=/\xC3\xA9t\xC3\xA9"},
      {"http://example.com:8080/p%41th?q",
       "path=/pAth raw=/p%41th query=q has=1 scheme=http "
       "host=example.com:8080"},
      {"/q?%zz", "path=/q raw=/q query=%zz"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    Response r = Get("GET " + tc.target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(tc.want), std::string::npos) << r.body;
  }
}

TEST_F(EngineTest, BadRequests) {
  Start();
  // Broken escapes and control bytes in the path, a missing or repeated Host, body framing that is
  // unsupported or contradicts itself, and malformed request lines or field names.
  const std::string cases[] = {
      "GET /a%zz.md HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a% HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a%4 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /hello HTTP/1.1\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, "
      "chunked\r\n\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Length: 3\r\n\r\nabc",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: "
      "4\r\n\r\nabcd",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
      "GET /hello HTTP/2.0\r\nHost: x\r\n\r\n",
      "GET  /hello HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET hello HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET * HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: x\r\nBad Name: y\r\n\r\n",
      "G(T /hello HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (const std::string& req : cases) {
    SCOPED_TRACE(req);
    Conn c(port());
    ASSERT_TRUE(c.Send(req));
    std::string raw = c.ReadAll();
    Response r = ParseResponse(raw);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request");
    // Exactly the two fields checked below: there is no Date and no Content-Length, so the close
    // ends the body.
    ASSERT_EQ(r.headers.size(), 2u) << raw;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(r.body.starts_with("400 Bad Request")) << r.body;
  }
  EXPECT_EQ(ParseResponse(
                integration::Exchange(port(), "GET /hello HTTP/1.1\r\n\r\n"))
                .body,
            "400 Bad Request: missing required Host header");
}

TEST_F(EngineTest, AcceptedOddities) {
  Start();
  // Identical Content-Length fields count as one; HTTP/1.0 needs no Host;
  // blank lines before a request are skipped.
  EXPECT_EQ(Get("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                "Content-Length: 3\r\n\r\nabc")
                .body,
            "len=3 body=abc");
  EXPECT_EQ(Get("GET /hello HTTP/1.0\r\n\r\n").body, "hello");
  EXPECT_EQ(Get("\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body,
            "hello");
  // The name of the coding matches regardless of case, and a GET may carry a body, here an empty
  // one.
  EXPECT_EQ(Get("GET /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                "Chunked\r\n\r\n0\r\n\r\n")
                .body,
            "hello");
}

TEST_F(EngineTest, HeadLimitIsExact) {
  Options opts;
  opts.maxHeaderBytes = 8192;
  Start(opts);
  const size_t limit = opts.maxHeaderBytes;
  // Request line and fields, padded by one field to exactly n bytes in all,
  // the blank line that ends them included.
  auto head = [](size_t n) {
    std::string start = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    std::string end = "\r\n\r\n";
    // The fixed parts take 37 and 4 bytes, so n = 8192 leaves 8151 bytes of padding. n must be at
    // least 41, or the unsigned subtraction wraps.
    return start + std::string(n - start.size() - end.size(), 'p') + end;
  };
  {
    Conn c(port());
    ASSERT_TRUE(c.Send(head(limit)));
    Response r = ParseResponse(c.ReadResponse(20s));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
  }
  // One byte over shows that the limit is exact. The much larger head shows that the answer still
  // arrives when far more was sent than is allowed; closing a TCP connection with unread input can
  // otherwise reset it and lose the answer.
  for (size_t n : {limit + 1, limit + 100000}) {
    Conn c(port());
    ASSERT_TRUE(c.Send(head(n)));
    std::string raw = c.ReadAll(20s);
    Response r = ParseResponse(raw);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
  }
}

TEST_F(EngineTest, OptionsStar) {
  Start();
  // The asterisk is accepted with OPTIONS, while "GET *" is among the bad requests above.
  Response r = Get("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "0");
  EXPECT_TRUE(r.Header("Date").has_value());
  EXPECT_EQ(r.body, "");
  // A small body is read and dropped; the connection goes on.
  Conn c(port());
  ASSERT_TRUE(
      c.Send("OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" +
             std::string(100, 'b') + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ParseResponse(c.ReadResponse()).status, 200);
  EXPECT_EQ(ParseResponse(c.ReadResponse()).body, "hello");
  // Also when a chunk header straddles the end of what is read.
  Conn ch(port());
  // The first chunk takes 5 + 4080 + 2 = 4087 bytes on the wire, so the second chunk's header,
  // stretched by a 100-byte extension, begins there and runs past byte 4096. The data of both
  // chunks adds up to 4080 + 16 = 4096 bytes.
  ASSERT_TRUE(ch.Send(
      "OPTIONS * HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "ff0\r\n" +
      std::string(0xff0, 'c') + "\r\n10;" + std::string(100, 'e') + "\r\n" +
      std::string(16, 'c') + "\r\n0\r\n\r\n"));
  EXPECT_EQ(ParseResponse(ch.ReadResponse()).status, 200);
  // A large one is not: the answer closes the connection.
  Conn big(port());
  ASSERT_TRUE(big.Send(
      "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\n" +
      std::string(10000, 'b')));
  Response rb = ParseResponse(big.ReadResponse());
  EXPECT_EQ(rb.status, 200);
  EXPECT_EQ(rb.Header("Connection"), "close");
  EXPECT_TRUE(big.PeerClosed());
}

TEST_F(EngineTest, HandlerShortOfDeclaredLengthClosesTheConnection) {
  Start();
  Conn c(port());
  ASSERT_TRUE(c.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string raw = c.ReadAll();
  EXPECT_NE(raw.find("Content-Length: 10\r\n"), std::string::npos);
  // The head has already promised 10 bytes, so the close after 3 is what tells the client that the
  // body is incomplete. On an open connection the next answer would be taken for the missing 7.
  EXPECT_TRUE(raw.ends_with("\r\n\r\nabc"));
}

TEST_F(EngineTest, HandlerExceptionClosesOnlyItsConnection) {
  Start();
  // Opened and answered before the failure, then used again after it, to show that the exception
  // left this connection alone.
  Conn other(port());
  ASSERT_TRUE(other.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ParseResponse(other.ReadResponse()).body, "hello");

  ::testing::internal::CaptureStderr();
  Conn c(port());
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The report is written before the connection closes.
  EXPECT_TRUE(c.PeerClosed(10s));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("http: panic serving 127.0.0.1:"), std::string::npos)
      << err;
  EXPECT_NE(err.find(": boom\n"), std::string::npos) << err;
  // Its stack is the one of the throw, whose frames the catch has unwound.
  EXPECT_NE(err.find("ThrowFromDeepInTheHandler"), std::string::npos) << err;

  ASSERT_TRUE(other.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ParseResponse(other.ReadResponse()).body, "hello");
}

TEST_F(EngineTest, Timeouts) {
  Options opts;
  opts.headerTimeout = 300ms;
  opts.bodyTimeout = 300ms;
  opts.idleTimeout = 300ms;
  Start(opts);
  // Idle since accept, and idle after an answer.
  {
    Conn c(port());
    EXPECT_TRUE(c.PeerClosed(10s));
    Conn d(port());
    ASSERT_TRUE(d.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(ParseResponse(d.ReadResponse()).body, "hello");
    EXPECT_TRUE(d.PeerClosed(10s));
  }
  // A head that does not complete: answered 408, then closed.
  {
    Conn c(port());
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\n"));
    std::string raw = c.ReadAll(10s);
    EXPECT_EQ(raw, kRequestTimeout);
  }
  // A body that stalls fails the handler's read with "i/o timeout".
  {
    Conn c(port());
    ASSERT_TRUE(c.Send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
    Response r = ParseResponse(c.ReadResponse(10s));
    // The length reported is the declared 10, although only 3 bytes arrived.
    EXPECT_EQ(r.body, "len=10 err=i/o timeout");
    // Part of the body is still outstanding, so the start of a next request could not be told from
    // it.
    EXPECT_EQ(r.Header("Connection"), "close");
  }
  // A slow handler is not timed.
  EXPECT_EQ(Get("GET /slow?600 HTTP/1.1\r\nHost: x\r\n\r\n").body, "slept");
}

TEST_F(EngineTest, ManyClientsAtOnce) {
  Options opts;
  opts.threads = 4;
  Start(opts);
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it; the other captures are references to
    // locals that outlive the threads, since all are joined below.
    clients.emplace_back([&, t] {
      Conn c(port());
      for (int i = 0; i < 50; ++i) {
        std::string body = "b";
        // The body is unique to its client and round, such as "b3-7", so an answer that reached
        // the wrong connection would not match.
        body.append(Num(t)).append("-").append(Num(i));
        std::string req =
            i % 3 == 0 ? "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
            : i % 3 == 1
                ? "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                      Num(body.size()) + "\r\n\r\n" + body
                : "GET /size/3000 HTTP/1.1\r\nHost: x\r\n\r\n";
        // Giving up early leaves the remaining rounds uncounted, so the total below fails.
        if (!c.Send(req)) return;
        Response r = ParseResponse(c.ReadResponse());
        bool ok = i % 3 == 0 ? r.body == "hello"
                  : i % 3 == 1
                      ? r.body == "len=" + Num(body.size()) + " body=" + body
                      : r.body.size() == 3000;
        if (ok) good.fetch_add(1);
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 8 * 50);
}

// The loop hooks: each event-loop thread starts once, and a turn ends after
// the handlers of a request have run, on a thread that started.
std::atomic<int> loopsStarted{0};
std::atomic<int> turnsEnded{0};
std::atomic<int> turnsOffLoop{0};
// One flag per thread, false until the start hook has run on that very thread.
thread_local bool onLoop = false;

void CountLoopStart() {
  onLoop = true;
  loopsStarted.fetch_add(1);
}
void CountTurn() {
  // Counted before turnsEnded, so whoever sees the new turn also sees whether it ran on a thread
  // that never started.
  if (!onLoop) turnsOffLoop.fetch_add(1);
  turnsEnded.fetch_add(1);
}

// Whether pred holds within 5 s.
template <class Pred>
bool Soon(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The predicate is tested before the clock, so it is tried at least once, and a success during
  // the last sleep still counts.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(EngineTest, LoopHooks) {
  Options opts;
  opts.threads = 2;
  opts.loopStart = CountLoopStart;
  opts.afterTurn = CountTurn;
  Start(opts);
  EXPECT_TRUE(Soon([] { return loopsStarted.load() == 2; }));
  for (int i = 0; i < 3; ++i) {
    // Read before the request goes out. The answer may reach the client before the turn ends,
    // hence the wait below instead of a direct check.
    const int before = turnsEnded.load();
    EXPECT_EQ(Get("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
    EXPECT_TRUE(Soon([&] { return turnsEnded.load() > before; }));
  }
  // Checked again after the requests, to show that serving them started no further loop.
  EXPECT_EQ(loopsStarted.load(), 2);
  EXPECT_EQ(turnsOffLoop.load(), 0);
}

}  // namespace
}  // namespace scribbet::http::testing
