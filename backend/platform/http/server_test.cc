// The engine over real loopback sockets: framing, keep-alive, its own
// answers, bodies, timeouts and shutdown.

#include "backend/platform/http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/testing/support.h"

namespace scribbet::http {
namespace {

using namespace std::chrono_literals;
using integration::Conn;
using integration::ParseResponse;
using integration::Response;

Awaitable<> Sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

std::string Num(int64_t v) { return std::to_string(v); }

std::atomic<int> gSendFileErrors{0};

// The test handler: the path picks the behaviour.
Awaitable<> Serve(ResponseWriter& w, Request& r) {
  const std::string& p = r.path;
  if (p == "/hello") {
    w.Header().Set("Content-Type", "text/plain");
    co_await w.Write("hello");
  } else if (p.starts_with("/size/")) {
    // /size/N writes N bytes in one Write; ?n=K splits them into K writes.
    size_t n = std::stoul(p.substr(6));
    size_t parts = r.hasQuery ? std::stoul(r.rawQuery.substr(2)) : 1;
    std::string body(n, 'x');
    for (size_t i = 0; i < parts; ++i) {
      size_t a = n * i / parts, b = n * (i + 1) / parts;
      co_await w.Write(std::string_view(body).substr(a, b - a));
    }
  } else if (p.starts_with("/status/")) {
    w.WriteHeader(std::stoi(p.substr(8)));
  } else if (p == "/declared") {
    w.Header().Set("Content-Length", "3000");
    co_await w.Write(std::string(3000, 'd'));
  } else if (p == "/short") {
    w.Header().Set("Content-Length", "10");
    co_await w.Write("abc");
  } else if (p == "/echo") {
    auto body = co_await ReadAll(*r.body, 1 << 24);
    std::string out = "len=" + Num(r.body->Length()) + " ";
    out += body.Ok() ? "body=" + *body : "err=" + body.Err().Message();
    co_await w.Write(out);
  } else if (p == "/first") {
    // Reads one piece of the body and answers with it.
    char buf[8];
    ReadResult rr = co_await r.body->Read(std::span<char>(buf, sizeof buf));
    co_await w.Write(std::string(buf, rr.n));
  } else if (p == "/throw") {
    throw std::runtime_error("boom");
  } else if (p == "/slow") {
    co_await Sleep(std::chrono::milliseconds(std::stoi(r.rawQuery)));
    co_await w.Write("slept");
  } else if (p == "/file") {
    // ?name,offset,count[,cl]: sends that slice of a file, with or without
    // Content-Length set first.
    std::vector<std::string> a;
    std::string q = r.rawQuery;
    for (size_t i = 0; i <= q.size();) {
      size_t j = std::min(q.find(',', i), q.size());
      a.push_back(q.substr(i, j - i));
      i = j + 1;
    }
    int fd = ::open(a[0].c_str(), O_RDONLY | O_CLOEXEC);
    if (a.size() > 3) w.Header().Set("Content-Length", a[3]);
    base::Error err =
        co_await w.SendFile(fd, std::stoll(a[1]), std::stoll(a[2]));
    ::close(fd);
    if (err) gSendFileErrors.fetch_add(1);
  } else if (p == "/snapshot") {
    // ?name,cl,delay-ms: sends a snapshot of the whole file, its length set
    // first when cl is 1, after waiting that long.
    std::string q = r.rawQuery;
    size_t c1 = q.find(','), c2 = q.find(',', c1 + 1);
    int fd = ::open(q.substr(0, c1).c_str(), O_RDONLY | O_CLOEXEC);
    FileSnapshot snap;
    bool taken = snap.Take(fd, FileSnapshot::kMaxBytes);
    ::close(fd);
    if (!taken) {
      w.WriteHeader(507);
      co_return;
    }
    if (q.substr(c1 + 1, c2 - c1 - 1) == "1")
      w.Header().Set("Content-Length", Num(snap.Size()));
    co_await Sleep(std::chrono::milliseconds(std::stoi(q.substr(c2 + 1))));
    if (co_await w.SendSnapshot(snap)) gSendFileErrors.fetch_add(1);
  } else if (p == "/fields") {
    // Fields a handler should not be able to smuggle into the head.
    w.Header().Set("X-A", "a\r\nX-Evil: 1");
    w.Header().Set("Bad Name", "b");
    w.Header().Set("Transfer-Encoding", "gzip");
    w.WriteHeader(200);
    w.Header().Set("X-Late", "too late");
    co_await w.Write("ok");
  } else if (p == "/close") {
    w.Header().Set("Connection", "close");
    co_await w.Write("bye");
  } else {
    // Anything else describes the request.
    std::string out = "method=" + r.method + " path=" + r.path +
                      " raw=" + r.rawPath + " query=" + r.rawQuery +
                      " has=" + (r.hasQuery ? "1" : "0") +
                      " scheme=" + r.scheme + " host=" + r.host;
    co_await w.Write(out);
  }
}

class EngineTest : public ::testing::Test {
 protected:
  void Start(Options opts = {}) {
    if (opts.threads == 0) opts.threads = 2;
    server_ = std::make_unique<Server>("127.0.0.1:0", handler_, opts);
    thread_ = std::thread([this] { result_ = server_->ListenAndServe(); });
    for (int i = 0; i < 5000 && server_->Port() == 0; ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_NE(server_->Port(), 0);
  }
  void TearDown() override {
    if (!server_) return;
    static_cast<void>(server_->Shutdown(5s));
    thread_.join();
    EXPECT_TRUE(Server::IsServerClosed(result_)) << result_.Message();
  }
  int port() const { return server_->Port(); }
  Response Get(std::string_view request) {
    return ParseResponse(integration::Exchange(port(), request));
  }

  HandlerFunc handler_{Serve};
  std::unique_ptr<Server> server_;
  std::thread thread_;
  base::Error result_;
};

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

TEST_F(EngineTest, Framing) {
  Start();
  struct Case {
    std::string request;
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
    EXPECT_EQ(r.Header("Content-Length"), tc.length);
    EXPECT_EQ(r.Header("Transfer-Encoding").has_value(), tc.chunked);
    EXPECT_EQ(r.chunked, tc.chunked);
    EXPECT_EQ(r.body.size(), tc.bodySize);
    EXPECT_TRUE(r.Header("Date").has_value());
    // The connection stays usable after every kind of framing.
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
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
    std::string raw = c.ReadAll();
    size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    Response head = ParseResponse(raw.substr(0, end + 4));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Length"), tc.length);
    EXPECT_FALSE(head.Header("Transfer-Encoding").has_value());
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
    EXPECT_FALSE(r.Header("Connection").has_value());
    EXPECT_EQ(raw.size() - raw.find("\r\n\r\n") - 4, 3000u);
  }
}

TEST_F(EngineTest, ConnectionClose) {
  Start();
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
  EXPECT_EQ(r.Header("X-A"), "a  X-Evil: 1");
  EXPECT_FALSE(r.Header("X-Evil").has_value());
  EXPECT_FALSE(r.Header("Bad Name").has_value());
  EXPECT_FALSE(r.Header("Transfer-Encoding").has_value());
  EXPECT_FALSE(r.Header("X-Late").has_value());
  EXPECT_EQ(r.Header("Content-Length"), "2");
  EXPECT_EQ(r.body, "ok");
}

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
    EXPECT_NE(r.body.find("query=i=" + Num(i) + " "), std::string::npos)
        << r.body;
  }
}

TEST_F(EngineTest, RequestTarget) {
  Start();
  struct Case {
    std::string target;
    std::string want;
  };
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
  EXPECT_EQ(Get("GET /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                "Chunked\r\n\r\n0\r\n\r\n")
                .body,
            "hello");
}

TEST_F(EngineTest, HeadLimitIsExact) {
  Options opts;
  Start(opts);
  const size_t limit = opts.maxHeaderBytes;
  // Request line and fields, padded by one field to exactly n bytes in all,
  // the blank line that ends them included.
  auto head = [](size_t n) {
    std::string start = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    std::string end = "\r\n\r\n";
    return start + std::string(n - start.size() - end.size(), 'p') + end;
  };
  {
    Conn c(port());
    ASSERT_TRUE(c.Send(head(limit)));
    Response r = ParseResponse(c.ReadResponse(20s));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
  }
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

TEST_F(EngineTest, RequestBodies) {
  Start();
  struct Case {
    std::string request;
    std::string body;
  };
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
  for (size_t i = 0; i < big.size(); i += 100000) {
    ASSERT_TRUE(c.Send(std::string_view(big).substr(i, 100000)));
  }
  EXPECT_EQ(ParseResponse(c.ReadResponse()).body, "len=1048576 body=" + big);
}

TEST_F(EngineTest, BodyEndsEarly) {
  Start();
  for (std::string req :
       {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
        "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
        "chunked\r\n\r\n5\r\nab"}) {
    Conn c(port());
    ASSERT_TRUE(c.Send(req));
    c.ShutdownWrite();
    Response r = ParseResponse(c.ReadAll());
    EXPECT_NE(r.body.find("err=unexpected EOF"), std::string::npos) << r.body;
  }
}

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
  ASSERT_TRUE(c.Send("hello"));
  EXPECT_EQ(ParseResponse(c.ReadResponse()).body, "len=5 body=hello");

  // A handler that never reads sends no 100 and keeps no connection.
  Conn d(port());
  ASSERT_TRUE(
      d.Send("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
             "Expect: 100-continue\r\n\r\n"));
  Response r = ParseResponse(d.ReadResponse());
  EXPECT_EQ(r.status, 200);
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
    std::string body(200 * 1024, 'u');
    ASSERT_TRUE(c.Send("POST /first HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                       Num(body.size()) + "\r\n\r\n" + body));
    Response r = ParseResponse(c.ReadResponse());
    EXPECT_EQ(r.body, "uuuuuuuu");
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
    if (te.starts_with("Transfer"))
      body = "100000\r\n" + body + "\r\n0\r\n\r\n";
    ASSERT_TRUE(c.Send("POST /first HTTP/1.1\r\nHost: x\r\n" + te + "\r\n"));
    std::thread sender([&] { c.Send(body); });
    Response r = ParseResponse(c.ReadResponse());
    EXPECT_EQ(r.body, "uuuuuuuu");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.PeerClosed(10s));
    sender.join();
  }
}

TEST_F(EngineTest, HandlerShortOfDeclaredLengthClosesTheConnection) {
  Start();
  Conn c(port());
  ASSERT_TRUE(c.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string raw = c.ReadAll();
  EXPECT_NE(raw.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_TRUE(raw.ends_with("\r\n\r\nabc"));
}

TEST_F(EngineTest, HandlerExceptionClosesOnlyItsConnection) {
  Start();
  Conn other(port());
  ASSERT_TRUE(other.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ParseResponse(other.ReadResponse()).body, "hello");

  testing::internal::CaptureStderr();
  Conn c(port());
  ASSERT_TRUE(c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(c.PeerClosed(10s));
  std::string err;
  for (int i = 0; i < 1000 && err.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(5ms);
    err = testing::internal::GetCapturedStderr();
    if (err.find('\n') == std::string::npos) testing::internal::CaptureStderr();
  }
  EXPECT_NE(err.find("http: panic serving 127.0.0.1:"), std::string::npos)
      << err;
  EXPECT_NE(err.find(": boom\n"), std::string::npos) << err;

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
  // A head that does not complete: closed without an answer.
  {
    Conn c(port());
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\n"));
    std::string raw = c.ReadAll(10s);
    EXPECT_EQ(raw, "");
  }
  // A body that stalls fails the handler's read with "i/o timeout".
  {
    Conn c(port());
    ASSERT_TRUE(c.Send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
    Response r = ParseResponse(c.ReadResponse(10s));
    EXPECT_EQ(r.body, "len=10 err=i/o timeout");
    EXPECT_EQ(r.Header("Connection"), "close");
  }
  // A slow handler is not timed.
  EXPECT_EQ(Get("GET /slow?600 HTTP/1.1\r\nHost: x\r\n\r\n").body, "slept");
}

TEST_F(EngineTest, ShutdownClosesIdleAndFinishesBusy) {
  Start();
  Conn idle(port());
  ASSERT_TRUE(idle.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ParseResponse(idle.ReadResponse()).body, "hello");
  Conn busy(port());
  ASSERT_TRUE(busy.Send("GET /slow?500 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);  // let the handler start

  auto began = std::chrono::steady_clock::now();
  base::Error err = server_->Shutdown(5s);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  EXPECT_TRUE(idle.PeerClosed());
  Response r = ParseResponse(busy.ReadResponse());
  EXPECT_EQ(r.body, "slept");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(busy.PeerClosed());
  // New connections are refused.
  Conn late(port());
  EXPECT_FALSE(late.ok() &&
               late.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n") &&
               !late.ReadResponse(1s).empty());
}

TEST_F(EngineTest, ShutdownDeadlineWithHalfSentRequest) {
  Start();
  Conn c(port());
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost"));
  std::this_thread::sleep_for(100ms);
  base::Error err = server_->Shutdown(300ms);
  EXPECT_EQ(err.Message(), "context deadline exceeded");
  // The busy connection was left alone.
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
  // Younger than 5 whole seconds: it counts as busy.
  EXPECT_EQ(server_->Shutdown(300ms).Message(), "context deadline exceeded");
  EXPECT_FALSE(quiet.PeerClosed(100ms));
}

TEST_F(EngineTest, ShutdownBeforeListening) {
  server_ = std::make_unique<Server>("127.0.0.1:0", handler_);
  EXPECT_FALSE(server_->Shutdown(1s));
  thread_ = std::thread([this] { result_ = server_->ListenAndServe(); });
}

TEST_F(EngineTest, SendFile) {
  Start();
  integration::TempDir dir;
  std::string file = dir / "data.bin";
  std::string content;
  for (int i = 0; i < 300000; ++i)
    content.push_back(static_cast<char>('a' + i % 26));
  integration::WriteFile(file, content);
  struct Case {
    std::string query;
    std::string body;
    std::optional<std::string> length;
    bool chunked;
  };
  const Case cases[] = {
      {file + ",0,300000,300000", content, "300000", false},
      {file + ",5,100", content.substr(5, 100), "100", false},  // measured
      {file + ",1000,200000", content.substr(1000, 200000), std::nullopt, true},
      {file + ",7,10000,10000", content.substr(7, 10000), "10000", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.query);
    Conn c(port());
    ASSERT_TRUE(
        c.Send("GET /file?" + tc.query + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    Response r = ParseResponse(c.ReadResponse());
    EXPECT_EQ(r.Header("Content-Length"), tc.length);
    EXPECT_EQ(r.chunked, tc.chunked);
    EXPECT_TRUE(r.body == tc.body) << r.body.size();
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(ParseResponse(c.ReadResponse()).body, "hello");
  }
  // HEAD sends the head only.
  Conn h(port());
  ASSERT_TRUE(h.Send(
      "HEAD /file?" + file + ",0,300000,300000 HTTP/1.1\r\nHost: x\r\n\r\n" +
      "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string raw = h.ReadAll();
  EXPECT_NE(raw.find("Content-Length: 300000\r\n"), std::string::npos);
  // The second answer follows the first head directly.
  EXPECT_EQ(raw.find("HTTP/1.1 200 OK", 1), raw.find("\r\n\r\n") + 4) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\nhello")) << raw;
  // A file shorter than promised ends the connection after what it had.
  Conn s(port());
  ASSERT_TRUE(s.Send("GET /file?" + file +
                     ",299000,50000,50000 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string cut = s.ReadAll();
  EXPECT_TRUE(cut.ends_with(content.substr(299000))) << cut.size();
}

TEST_F(EngineTest, SendFileToAGoneClientRaisesNoSignal) {
  Start();
  integration::TempDir dir;
  std::string file = dir / "big.bin";
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);  // sparse, reads as zeros
    ::close(fd);
  }
  int before = gSendFileErrors.load();
  // SIGPIPE keeps its default action here: one that escaped would end the
  // test binary.
  for (int i = 0; i < 10; ++i) {
    Conn c(port());
    ASSERT_TRUE(c.Send("GET /file?" + file +
                       ",0,67108864,67108864 HTTP/1.1\r\nHost: x\r\n\r\n"));
    char buf[4096];
    ASSERT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);
    if (i % 2 == 0) {
      linger l{1, 0};  // reset instead of an orderly close
      ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
  }
  for (int i = 0; i < 2000 && gSendFileErrors.load() < before + 10; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(gSendFileErrors.load(), before + 10);
  EXPECT_EQ(Get("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
}

TEST_F(EngineTest, SendSnapshot) {
  Start();
  integration::TempDir dir;
  std::string content;
  for (int i = 0; i < 300000; ++i)
    content.push_back(static_cast<char>('a' + i % 23));
  integration::WriteFile(dir / "data.bin", content);
  integration::WriteFile(dir / "max.bin",
                         std::string(FileSnapshot::kMaxBytes, 'm'));
  const std::string file = dir / "data.bin";
  // With and without a length, then HEAD, which drops the snapshot unsent:
  // each next answer on the connection comes out whole.
  Conn c(port());
  for (const char* cl : {"1", "0"}) {
    SCOPED_TRACE(cl);
    ASSERT_TRUE(c.Send("GET /snapshot?" + file + "," + cl +
                       ",0 HTTP/1.1\r\nHost: x\r\n\r\n"));
    Response r = ParseResponse(c.ReadResponse());
    EXPECT_EQ(r.chunked, *cl == '0');
    EXPECT_TRUE(r.body == content) << r.body.size();
  }
  ASSERT_TRUE(c.Send("HEAD /snapshot?" + file +
                     ",1,0 HTTP/1.1\r\nHost: x\r\n\r\nGET /snapshot?" + file +
                     ",1,0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string raw = c.ReadAll();
  size_t second = raw.find("\r\n\r\n") + 4;
  EXPECT_NE(raw.find("Content-Length: 300000\r\n"), std::string::npos);
  EXPECT_EQ(raw.find("HTTP/1.1 200 OK", 1), second);
  EXPECT_TRUE(ParseResponse(raw.substr(second)).body == content);
  // A file that fills the pipe exactly is not taken; the caller reads it.
  EXPECT_EQ(Get("GET /snapshot?" + dir / "max.bin" +
                ",1,0 HTTP/1.1\r\nHost: x\r\n\r\n")
                .status,
            507);

  // A client gone before the answer: the splice fails without a signal
  // (one would end the test binary).
  int before = gSendFileErrors.load();
  for (int i = 0; i < 4; ++i) {
    Conn g(port());
    ASSERT_TRUE(
        g.Send("GET /snapshot?" + file + ",1,100 HTTP/1.1\r\nHost: x\r\n\r\n"));
    linger l{1, 0};
    ::setsockopt(g.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  for (int i = 0; i < 2000 && gSendFileErrors.load() < before + 4; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(gSendFileErrors.load(), before + 4);
  EXPECT_EQ(Get("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
}

TEST_F(EngineTest, AcceptPausesWhileOutOfDescriptors) {
  Start();
  testing::internal::CaptureStderr();
  auto a = std::make_unique<Conn>(port());
  ASSERT_TRUE(a->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(ParseResponse(a->ReadResponse()).body, "hello");

  // The client's socket first; then no descriptor is left, and the
  // server's accept fails until a's connection is gone.
  int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(b, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(probe);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string req =
      "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  bool sent =
      ::connect(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(b, req.data(), req.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(req.size());
  std::this_thread::sleep_for(100ms);  // a few failed accepts
  a.reset();
  std::string answer;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       sent && std::chrono::steady_clock::now() < end;) {
    pollfd pfd{b, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(b, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(b);
  ::setrlimit(RLIMIT_NOFILE, &old);
  std::string err = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(sent);
  EXPECT_EQ(ParseResponse(answer).body, "hello");
  std::string line = "http: Accept error: accept tcp 127.0.0.1:" + Num(port()) +
                     ": accept4: too many open files; retrying in ";
  EXPECT_NE(err.find(line + "5ms\n"), std::string::npos) << err;
  EXPECT_NE(err.find(line + "10ms\n"), std::string::npos) << err;
}

TEST_F(EngineTest, ManyClientsAtOnce) {
  Options opts;
  opts.threads = 4;
  Start(opts);
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      Conn c(port());
      for (int i = 0; i < 50; ++i) {
        std::string body = "b" + Num(t) + "-" + Num(i);
        std::string req =
            i % 3 == 0 ? "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
            : i % 3 == 1
                ? "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                      Num(body.size()) + "\r\n\r\n" + body
                : "GET /size/3000 HTTP/1.1\r\nHost: x\r\n\r\n";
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

  // Shutting down under load: every answer that arrives is whole, and the
  // shutdown completes.
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0};
  clients.clear();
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
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(server_->Shutdown(5s));
  stop.store(true);
  for (auto& t : clients) t.join();
  EXPECT_EQ(broken.load(), 0);
}

TEST(Listen, FailureTexts) {
  HandlerFunc h(Serve);
  // A port in use.
  Server first("127.0.0.1:0", h);
  std::thread t([&] { static_cast<void>(first.ListenAndServe()); });
  for (int i = 0; i < 5000 && first.Port() == 0; ++i)
    std::this_thread::sleep_for(1ms);
  std::string taken = "127.0.0.1:" + Num(first.Port());

  struct Case {
    std::string addr;
    std::string want;
  };
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"nosuch.invalid:8080",
       "listen tcp: lookup nosuch.invalid: no such host"},
      {"192.0.2.1:8080",
       "listen tcp 192.0.2.1:8080: bind: cannot assign requested address"},
  };
  for (const Case& tc : cases) {
    Server s(tc.addr, h);
    EXPECT_EQ(s.ListenAndServe().Message(), tc.want) << tc.addr;
  }
  static_cast<void>(first.Shutdown(1s));
  t.join();
}

TEST(Listen, AddressForms) {
  HandlerFunc h(Serve);
  for (std::string host : {"", "[::1]", "localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    Server s(host + ":0", h, Options{.threads = 1});
    base::Error result;
    std::thread t([&] { result = s.ListenAndServe(); });
    for (int i = 0; i < 5000 && s.Port() == 0; ++i)
      std::this_thread::sleep_for(1ms);
    ASSERT_NE(s.Port(), 0);
    const char* connectTo = host == "[::1]" ? "::1" : "127.0.0.1";
    if (host == "[::1]") {
      EXPECT_TRUE(integration::WaitForPort(s.Port(), 5s, connectTo));
    } else {
      Response r = ParseResponse(integration::Exchange(
          s.Port(), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(r.body, "hello");
    }
    EXPECT_FALSE(s.Shutdown(5s));
    t.join();
    EXPECT_TRUE(Server::IsServerClosed(result));
  }
}

}  // namespace
}  // namespace scribbet::http
