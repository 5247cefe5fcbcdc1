// The engine's bounds over real loopback sockets: the memory budget and what
// it refuses, failed allocations, bodies read in large pieces, chunk lines
// and trailers, the Host rule, and peers that read nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "backend/testing/support.h"
#include "backend/platform/http/server.h"

namespace scribbet::http {
namespace {

using namespace std::chrono_literals;
using integration::Conn;
using integration::ParseResponse;
using integration::Response;
using Clock = std::chrono::steady_clock;

// Takes int64_t, so sizes, limits and offsets of differing types share one formatter.
std::string Num(int64_t v) { return std::to_string(v); }

// Byte i of every test body.
char BodyByte(size_t i) { return static_cast<char>('a' + i % 23); }
// The pattern repeats every 23 bytes, which shares no factor with power-of-two buffer sizes, so a
// lost or repeated block shows up: byte 8192 is 'e' (8192 % 23 is 4) where byte 0 is 'a'.
std::string PatternBody(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = BodyByte(i);
  return s;
}

// What a flood handler met: its first failed send and when.
struct Outcome {
  // Set last by the handler and polled by the test thread. The two plain fields below are written
  // before it, so they may be read only once it is seen true.
  std::atomic<bool> done{false};
  std::string error;
  Clock::duration took{};
};

// Waits, polling, until cond holds or timeout passes.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout = 10s) {
  for (auto end = Clock::now() + timeout; Clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last check after the deadline, so that a condition met during the final sleep still
  // counts.
  return cond();
}

// Runs one Server on a thread of its own while the test body plays the clients. Start has to come
// before port(), Used() and Get(), which use server_ unchecked.
class BoundedEngineTest : public ::testing::Test {
 protected:
  void Start(Options opts) {
    if (opts.threads == 0) opts.threads = 2;
    // Port 0 lets the kernel pick a free port, which port() reports afterwards. Listen finishes
    // before the thread starts, so a client can connect as soon as Start returns.
    server_ = std::make_unique<Server>("127.0.0.1:0", handler_, opts);
    ASSERT_FALSE(server_->Listen());
    thread_ = std::thread([this] { result_ = server_->Serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    // Shutdown has to precede the join, which waits for Serve to return. The handler's use of the
    // fixture's members must be over before they are destroyed.
    static_cast<void>(server_->Shutdown(5s));
    thread_.join();
  }
  int port() const { return server_->Port(); }
  size_t Used() const { return server_->Budget()->Used(); }
  Response Get(std::string_view request) {
    return ParseResponse(integration::Exchange(port(), request, 10s));
  }

  // The one handler behind every test; the path picks the behaviour. Results travel back as text
  // in the body, except for /flood, whose peer reads nothing and which therefore reports through
  // flood_.
  Awaitable<> Serve(ResponseWriter& w, Request& r) {
    const std::string& p = r.path;
    if (p == "/hello") {
      co_await w.Write("hello");
    } else if (p == "/echo") {
      auto body = co_await ReadAll(*r.body, 1 << 24);
      // Named first: GCC 12 frees a conditional's temporary twice across a
      // co_await.
      std::string out =
          body.Ok() ? "body=" + *body : "err=" + body.Err().Message();
      co_await w.Write(out);
    } else if (p == "/save") {
      // A handler that streams a body through a buffer it reserves first,
      // and checks every byte.
      const size_t size = std::stoul(r.rawQuery);
      // Declared before buf, so it is destroyed after it: the bytes return to the budget only once
      // the memory is freed, on each way out of this branch.
      BudgetLease lease = BudgetLease::Take(r.budget, size);
      if (!lease) {
        w.Header().Set("Retry-After", "1");
        w.WriteHeader(503);
        co_return;
      }
      std::vector<char> buf(size);
      size_t total = 0, reads = 0, most = 0;
      for (;;) {
        ReadResult rr = co_await r.body->Read(buf);
        if (rr.err) {
          co_await w.Write("err=" + rr.err.Message());
          co_return;
        }
        // No error and zero bytes marks the end of the body, so the error check has to come first.
        if (rr.n == 0) break;
        for (size_t i = 0; i < rr.n; ++i) {
          // total + i is the offset in the whole body, so the check also covers the seams between
          // reads.
          if (buf[i] != BodyByte(total + i)) {
            co_await w.Write("bad byte at " + Num(total + i));
            co_return;
          }
        }
        total += rr.n;
        ++reads;
        // The largest single read, which shows whether data went straight into buf or came through
        // smaller buffers.
        most = std::max(most, rr.n);
      }
      co_await w.Write("total=" + Num(total) + " reads=" + Num(reads) +
                       " most=" + Num(most));
    } else if (p == "/budget") {
      std::string out = r.budget ? Num(r.budget->Limit()) : "none";
      co_await w.Write(out);
    } else if (p == "/oom") {
      // Thrown before anything is written, so the engine is still free to choose the status.
      throw std::bad_alloc();
    } else if (p == "/oom-late") {
      co_await w.Write(std::string(3000, 'x'));
      throw std::bad_alloc();
    } else if (p == "/throw-long") {
      throw std::runtime_error(std::string(1 << 20, 'w'));
    } else if (p == "/flood") {
      // Sends 64 MiB, by Write or by SendFile, to a peer that reads none.
      auto began = Clock::now();
      base::Error err;
      if (r.rawQuery == "file") {
        int fd = ::open(sparse_.c_str(), O_RDONLY | O_CLOEXEC);
        w.Header().Set("Content-Length", Num(64 << 20));
        err = co_await w.SendFile(fd, 0, 64 << 20);
        ::close(fd);
      } else {
        std::string piece(1 << 20, 'f');
        // Stops at the first failed send, leaving its error in err; 64 pieces of 1 MiB are far
        // more than a peer's socket buffers are expected to absorb.
        for (int i = 0; i < 64 && !err; ++i) err = co_await w.Write(piece);
      }
      flood_.error = err.Message();
      flood_.took = Clock::now() - began;
      flood_.done = true;
    } else {
      co_await w.Write("other");
    }
  }

  // A plain lambda that returns Serve's coroutine and is not one itself: the coroutine frame holds
  // the fixture's pointer directly and does not depend on the lambda's capture.
  HandlerFunc handler_{
      [this](ResponseWriter& w, Request& r) { return Serve(w, r); }};
  std::unique_ptr<Server> server_;
  std::thread thread_;
  base::Error result_;
  Outcome flood_;
  std::string sparse_;
};

// Checks an answer the engine made itself instead of the handler: plain text, and the connection
// is closed after it. Only the start of the body is compared, so callers may pass just the status
// text.
void ExpectEngineAnswer(const std::string& raw, int status,
                        std::string_view bodyStart) {
  Response r = ParseResponse(raw);
  EXPECT_EQ(r.status, status) << raw;
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(r.body.starts_with(bodyStart)) << r.body;
}

TEST_F(BoundedEngineTest, HeadsPastTheBudgetAre503AndTheServerGoesOn) {
  Options opts;
  opts.memoryBudget = 64 * 1024;
  Start(opts);
  EXPECT_EQ(Get("GET /budget HTTP/1.1\r\nHost: x\r\n\r\n").body, "65536");
  ASSERT_TRUE(Eventually([&] { return Used() == 0; })) << Used();
  // A head of up to 512 bytes comes into the connection's own small read
  // and holds no buffer, finished or not: twenty unfinished ones hold none.
  {
    std::vector<std::unique_ptr<Conn>> small;
    for (int i = 0; i < 20; ++i) {
      small.push_back(std::make_unique<Conn>(port()));
      ASSERT_TRUE(small.back()->Send("GET /hello HTTP/1.1\r\nHost: x\r\n"));
    }
    EXPECT_EQ(Get("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
    EXPECT_EQ(Used(), 0u);
  }
  // A longer unfinished head holds a read buffer (8 KiB). One client takes
  // all but an eighth of the budget, which is kept for others: seven heads
  // of one address fill its part, and its eighth is answered 503.
  auto head = [&](const char* from) {
    auto c = std::make_unique<Conn>(port(), "127.0.0.1", from);
    EXPECT_TRUE(c->Send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                        std::string(600, 'p')));
    return c;
  };
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 7; ++i) held.push_back(head("127.0.0.1"));
  ASSERT_TRUE(Eventually([&] { return Used() == 7 * 8192u; })) << Used();
  auto refused = [&](const char* from, const std::string& request) {
    Conn c(port(), "127.0.0.1", from);
    EXPECT_TRUE(c.Send(request));
    std::string raw = c.ReadAll(10s);
    ExpectEngineAnswer(raw, 503, "503 Service Unavailable");
    EXPECT_EQ(ParseResponse(raw).Header("Retry-After"), "1");
  };
  // A head that needs a buffer, past the connection's small first read.
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                            std::string(600, 'p') + "\r\n\r\n";
  refused("127.0.0.1", hello);
  // Another address still finds room, up to the whole budget.
  held.push_back(head("127.0.0.2"));
  ASSERT_TRUE(Eventually([&] { return Used() == 8 * 8192u; })) << Used();
  refused("127.0.0.3", hello);
  // A head that outgrows its buffer while the budget is full is refused too.
  held.front().reset();
  ASSERT_TRUE(Eventually([&] { return Used() == 7 * 8192u; }));
  std::string big =
      "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b') +
      "\r\n\r\n";
  refused("127.0.0.1", big);
  // Once the heads are gone everything is given back and served again.
  held.clear();
  ASSERT_TRUE(Eventually([&] { return Used() == 0; })) << Used();
  EXPECT_EQ(Get(big).body, "hello");
  EXPECT_TRUE(Eventually([&] { return Used() == 0; })) << Used();
}

TEST_F(BoundedEngineTest, ManyLargeBodiesUnderASmallBudget) {
  Options opts;
  // 1 MiB would hold exactly four 256 KiB buffers, but the heads being read draw on the same
  // budget.
  opts.memoryBudget = 1 << 20;
  opts.threads = 4;
  Start(opts);
  // 32 clients at once, each saving 2 MiB through a 256 KiB buffer that the
  // budget grants about three of: every one is answered, 200 or 503.
  const std::string body = PatternBody(2 << 20);
  std::atomic<int> saved{0}, refused{0}, other{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i) {
    // Odd clients send chunked and even ones a Content-Length, so both ways of framing compete for
    // the budget.
    clients.emplace_back([&, chunked = i % 2 == 1] {
      Conn c(port());
      std::string head = "PUT /save?262144 HTTP/1.1\r\nHost: x\r\n";
      std::string rest;
      if (chunked) {
        head += "Transfer-Encoding: chunked\r\n\r\n";
        for (size_t at = 0; at < body.size(); at += 100000) {
          size_t n = std::min<size_t>(100000, body.size() - at);
          char size[16];
          // Chunk sizes are hexadecimal. 2,097,152 bytes make twenty chunks of 100,000 ("186a0")
          // and a last one of 97,152 ("17b80").
          std::snprintf(size, sizeof size, "%zx\r\n", n);
          rest += size + body.substr(at, n) + "\r\n";
        }
        rest += "0\r\n\r\n";
      } else {
        head += "Content-Length: " + Num(body.size()) + "\r\n\r\n";
        rest = body;
      }
      // Sent from a second thread because a refusal can arrive while most of the body is still
      // unsent; this thread must be free to read it.
      std::thread sender([&] { c.Send(head + rest); });
      Response r = ParseResponse(c.ReadResponse(30s));
      if (r.status == 200 &&
          r.body.starts_with("total=" + Num(body.size()) + " ")) {
        ++saved;
      } else if (r.status == 503) {
        ++refused;
      } else {
        ++other;
        ADD_FAILURE() << r.status << " " << r.body;
      }
      c.ShutdownWrite();
      sender.join();
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(saved + refused, 32);
  // Without this the test would also pass if every client were refused.
  EXPECT_GT(saved.load(), 0);
  EXPECT_EQ(other.load(), 0);
  EXPECT_TRUE(Eventually([&] { return Used() == 0; })) << Used();
  EXPECT_EQ(Get("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
}

TEST_F(BoundedEngineTest, BodiesAreReadInLargePieces) {
  Start(Options{});
  // A 256 KiB buffer takes up to 256 KiB a read, straight off the socket;
  // the engine's own reads are 8 KiB, so 16 MiB through them would take
  // over 2,000.
  const std::string body = PatternBody(16 << 20);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    Conn c(port());
    std::string req = "PUT /save?262144 HTTP/1.1\r\nHost: x\r\n";
    if (chunked) {
      // 1000000 is hexadecimal for 16,777,216, so the whole body is one chunk and chunk boundaries
      // cannot limit the size of a read.
      req += "Transfer-Encoding: chunked\r\n\r\n1000000\r\n" + body +
             "\r\n0\r\n\r\n";
    } else {
      req += "Content-Length: " + Num(body.size()) + "\r\n\r\n" + body;
    }
    std::thread sender([&] { c.Send(req); });
    Response r = ParseResponse(c.ReadResponse(30s));
    sender.join();
    ASSERT_TRUE(r.body.starts_with("total=16777216 ")) << r.body;
    size_t reads = std::stoul(r.body.substr(r.body.find("reads=") + 6));
    size_t most = std::stoul(r.body.substr(r.body.find("most=") + 5));
    // Both bounds leave slack, as a read returns only what has arrived: 64 full reads would be
    // ideal, and fewer than 1,000 still means over 16 KiB on average.
    EXPECT_LT(reads, 1000u) << r.body;
    EXPECT_GT(most, 64u * 1024) << r.body;
    // The connection goes on with the next request.
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(ParseResponse(c.ReadResponse()).body, "hello");
  }
}

// Each refused case passes 4,096 bytes in a different place, while the accepted one has an
// extension and a trailer that together stay near 3,100.
TEST_F(BoundedEngineTest, ChunkLinesAndTrailersShareTheHeadLimit) {
  Options opts;
  opts.maxHeaderBytes = 4096;
  Start(opts);
  const std::string head =
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"short extension and trailer",
       "5;" + std::string(100, 'e') +
           "\r\nhello\r\n0\r\nX-T: " + std::string(3000, 't') + "\r\n\r\n",
       true},
      {"size line without end", std::string(8000, '1'), false},
      {"extension without end", "5;" + std::string(8000, 'e'), false},
      {"trailer without end",
       "5\r\nhello\r\n0\r\nX-T: " + std::string(8000, 't'), false},
      {"many trailers",
       "5\r\nhello\r\n0\r\n" +
           [] {
             std::string t;
             // No line is long, but together they come to 9,890 bytes, so this case is caught only
             // if the trailers are counted as a whole.
             for (int i = 0; i < 1000; ++i) t += "X-" + Num(i) + ": v\r\n";
             return t;
           }(),
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Conn c(port());
    ASSERT_TRUE(c.Send(head + tc.body));
    Response r = ParseResponse(c.ReadResponse(10s));
    if (tc.ok) {
      EXPECT_EQ(r.body, "body=hello");
    } else {
      EXPECT_EQ(r.body, "err=http: chunk line or trailers too long");
      EXPECT_EQ(r.Header("Connection"), "close");
      // After broken framing the start of the next request cannot be found, so the connection
      // cannot be kept.
      EXPECT_TRUE(c.PeerClosed(5s));
    }
  }
}

TEST_F(BoundedEngineTest, HostMustBeAHostAndPort) {
  Start(Options{});
  const std::string invalid[] = {
      "a b",
      "a/b",
      "a@b",
      "[::1",
      "host:port:x",
      "host:-1",
      "%zz",
      "a%",
      "[::1]x",
      "b\xC3\xBC",
      "[fe80::1%25eth0]",
      "a?b",
      "a\\b",
      "[]",
      "[::1]:8a",
      "a:b@c",
      "",
      ":80",
  };
  for (const std::string& host : invalid) {
    SCOPED_TRACE(host);
    std::string raw = integration::Exchange(
        port(), "GET /hello HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    ExpectEngineAnswer(raw, 400, "400 Bad Request: malformed Host header");
    // Just Content-Type and Connection: unlike the 503 answers, this one has no Retry-After, as
    // repeating the request would not help.
    EXPECT_EQ(ParseResponse(raw).headers.size(), 2u);
    // The authority of an absolute-form target obeys the same rule.
    raw = integration::Exchange(
        port(), "GET http://" + host + "/hello HTTP/1.1\r\nHost: x\r\n\r\n");
    // These characters move the end of the authority or of the target. With "a/b" the authority is
    // just "a" and the path "/b/hello", so the host under test would not be the one parsed.
    if (host.find_first_of(" /?\\") == std::string::npos) {
      ExpectEngineAnswer(raw, 400, "400 Bad Request");
    }
  }
  // The less obvious ones follow the URI grammar: a port may be empty, "1.2.3.4.5" is no IPv4
  // address but still a registered name, and "[v7.x]" is the form kept for future address types.
  const std::string valid[] = {
      "localhost",
      "127.0.0.1:8080",
      "[::1]:8080",
      "example.com",
      "xn--bcher-kva.example",
      "1.2.3.4.5",
      "a.b-c_d~e!$&'()*+,;=",
      "%41b",
      "host:",
      "[v7.x]",
  };
  for (const std::string& host : valid) {
    SCOPED_TRACE(host);
    EXPECT_EQ(Get("GET /hello HTTP/1.1\r\nHost: " + host + "\r\n\r\n").body,
              "hello");
    EXPECT_EQ(
        Get("GET http://" + host + "/hello HTTP/1.1\r\nHost: x\r\n\r\n").body,
        "hello");
  }
}

TEST_F(BoundedEngineTest, FailedAllocationEndsOnlyItsRequest) {
  Start(Options{});
  // Capture starts before the first failure and is read once after the last, so a single text
  // holds the reports of all three.
  testing::internal::CaptureStderr();
  // Nothing sent yet: 503, as the budget would answer.
  std::string raw =
      integration::Exchange(port(), "GET /oom HTTP/1.1\r\nHost: x\r\n\r\n");
  ExpectEngineAnswer(raw, 503, "503 Service Unavailable");
  EXPECT_EQ(ParseResponse(raw).Header("Retry-After"), "1");
  // Part of the answer gone: the connection ends there.
  Conn late(port());
  ASSERT_TRUE(late.Send("GET /oom-late HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string cut = late.ReadAll(10s);
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 200 OK\r\n")) << cut;
  // A zero-size chunk ends a chunked body. Its absence is how the client can tell that the answer
  // was cut, since the status already said 200.
  EXPECT_FALSE(cut.ends_with("0\r\n\r\n"));
  // A failure with a huge text is reported cut short.
  Conn big(port());
  ASSERT_TRUE(big.Send("GET /throw-long HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(big.PeerClosed(10s));
  EXPECT_EQ(Get("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("http: panic serving 127.0.0.1:"), std::string::npos);
  EXPECT_NE(err.find(": std::bad_alloc\n"), std::string::npos) << err;
  // Together with the next check this pins the cut exactly: 1,024 characters of the 1 MiB text are
  // logged, and not one more.
  EXPECT_NE(err.find(std::string(1024, 'w') + "...\n"), std::string::npos);
  EXPECT_EQ(err.find(std::string(1025, 'w')), std::string::npos);
}

TEST_F(BoundedEngineTest, PeerThatReadsNothingIsCutAfterTheWriteTimeout) {
  integration::TempDir dir;
  sparse_ = dir / "sparse.bin";
  int fd = ::open(sparse_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Extends the file to 64 MiB without writing data; the gap reads as zeros.
  ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
  ::close(fd);
  Options opts;
  opts.writeTimeout = 300ms;
  Start(opts);
  for (std::string how : {"write", "file"}) {
    SCOPED_TRACE(how);
    // Reset before the request goes out, or the second round would see the first round's result
    // and check that.
    flood_.done = false;
    Conn c(port());
    ASSERT_TRUE(c.Send("GET /flood?" + how + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return flood_.done.load(); }, 20s));
    EXPECT_FALSE(flood_.error.empty());
    // The clock starts before the first send, so the time taken covers at least one full write
    // timeout.
    EXPECT_GE(flood_.took, 300ms);
    // What the peer reads now ends early: the connection is closed.
    EXPECT_TRUE(c.PeerClosed(20s));
  }
  EXPECT_EQ(Get("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
}

TEST_F(BoundedEngineTest, AnsweredHeadsLeaveNothingHeld) {
  Start(Options{});
  // 100,000 fields in one head; once answered, the kept connection holds
  // only small buffers, and closed, nothing.
  std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\n";
  // Five bytes a line, so about 500,000 bytes of head: far beyond one 8 KiB buffer, which makes
  // growth and its return visible.
  for (int i = 0; i < 100000; ++i) head += "a:1\r\n";
  head += "\r\n";
  Conn c(port());
  ASSERT_TRUE(c.Send(head));
  EXPECT_EQ(ParseResponse(c.ReadResponse(20s)).body, "hello");
  // Below the size of one read block, so the idle connection cannot be keeping even one.
  EXPECT_TRUE(Eventually([&] { return Used() < 8192; })) << Used();
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ParseResponse(c.ReadResponse()).body, "hello");
  // Ends the client's side, which tells the server that no further request will come on this
  // connection.
  c.ShutdownWrite();
  EXPECT_TRUE(c.PeerClosed());
  EXPECT_TRUE(Eventually([&] { return Used() == 0; })) << Used();
}

}  // namespace
}  // namespace scribbet::http
