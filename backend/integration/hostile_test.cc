// Hostile and slow clients against the built binary: request smuggling
// attempts, bodies that hide a second request, slow and stalled senders,
// and thousands of idle connections, with other clients served throughout.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/testing/support.h"

namespace scribbet::integration {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A request that must never be answered when it hides in another one. The
// document it asks for exists, so an answer to it would carry "SMUGGLED" and
// leave its name in the log.
constexpr char kHidden[] = "GET /api/smuggled.md HTTP/1.1\r\nHost: x\r\n\r\n";

// A running scribbet in a scratch directory holding data/ and
// frontend/dist/index.html.
struct Server : ServerProcess {
  Server() {
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "frontend/dist");
    WriteFile(dir / "frontend/dist/index.html", "<p>index</p>\n");
    WriteFile(Data("smuggled.md"), "SMUGGLED");
    WriteFile(Data("visible.md"), "VISIBLE");
    Spawn("data");
  }

  Response Get(std::string_view target) {
    return ParseResponse(Exchange(
        port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
};

// The answers that arrive on c until it closes, or falls quiet for the time
// given once want answers are in (or for 5 seconds before).
std::vector<Response> Answers(Conn& c, size_t want,
                              std::chrono::milliseconds quiet) {
  std::vector<Response> out;
  for (;;) {
    std::string raw = c.ReadResponse(out.size() < want ? 5s : quiet);
    if (raw.empty()) break;
    out.push_back(ParseResponse(raw));
  }
  return out;
}

std::string Num(size_t n) { return std::to_string(n); }
std::string Hex(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// Requests whose framing is ambiguous or broken. Each carries kHidden where
// a parser that read the framing another way, or went on after a framing
// error, would take it for the next request. The server must refuse the
// request (400) or close the connection after its one answer.
TEST(SmugglingTest, AmbiguousFramingNeverDesynchronises) {
  Server s;
  ASSERT_TRUE(s.Up());
  const std::string h = kHidden;
  const std::string chunkedHidden = "0\r\n\r\n" + h;
  struct Case {
    std::string name, fields, body;
    bool http10 = false;
  };
  const Case cases[] = {
      // Content-Length beside Transfer-Encoding, in either order and with
      // the hidden request visible under either reading.
      {"CL covers all, TE ends early",
       "Content-Length: " + Num(chunkedHidden.size()) +
           "\r\nTransfer-Encoding: chunked\r\n",
       chunkedHidden},
      {"TE covers all, CL ends early",
       "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n",
       Hex(h.size() + 4) + "\r\nXX\r\n" + h + "\r\n0\r\n\r\n"},
      {"TE chunked, then an empty CL",
       "Transfer-Encoding: chunked\r\nContent-Length:\r\n", chunkedHidden},
      // Two lengths that differ.
      {"CL 0 then CL n",
       "Content-Length: 0\r\nContent-Length: " + Num(h.size()) + "\r\n", h},
      {"CL n then CL 0",
       "Content-Length: " + Num(h.size()) + "\r\nContent-Length: 0\r\n", h},
      {"CL list", "Content-Length: 0, " + Num(h.size()) + "\r\n", h},
      // Lengths that a lax number parser would misread.
      {"CL with a sign", "Content-Length: +" + Num(h.size()) + "\r\n", h},
      {"CL in hex", "Content-Length: 0x" + Num(h.size()) + "\r\n", h},
      {"CL wraps to 1 in 64 bits", "Content-Length: 18446744073709551617\r\n",
       "x" + h},
      {"CL with inner space", "Content-Length: 1 " + Num(h.size()) + "\r\n",
       "x" + h},
      // Transfer codings other than exactly "chunked": a server that ignored
      // them would read no body and answer the hidden request.
      {"TE gzip", "Transfer-Encoding: gzip\r\n", h},
      {"TE identity", "Transfer-Encoding: identity\r\n", h},
      {"TE chunked, identity", "Transfer-Encoding: chunked, identity\r\n", h},
      {"TE gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", h},
      {"TE xchunked", "Transfer-Encoding: xchunked\r\n", h},
      {"TE chunked twice",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n",
       h},
      {"TE chunked then gzip",
       "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", h},
      {"TE with a vertical tab", "Transfer-Encoding: \vchunked\r\n", h},
      {"TE empty", "Transfer-Encoding:\r\n", h},
      // Field lines a lax parser would take apart differently.
      {"space before the colon of TE", "Transfer-Encoding : chunked\r\n", h},
      {"space before the colon of CL",
       "Content-Length : " + Num(h.size()) + "\r\n", h},
      {"CL folded onto the next line",
       "Content-Length: 0\r\n " + Num(h.size()) + "\r\n", h},
      {"TE folded onto the next line",
       "Transfer-Encoding: gzip\r\n chunked\r\n", h},
      {"bare CR inside a field", "X-A: a\rContent-Length: 0\r\n", h},
      {"bare LF ends a CL field",
       "Content-Length: " + Num(h.size()) + "\nX-B: b\r\n", h},
      // Chunk framing that is broken somewhere before the hidden request.
      {"chunk size not hex", "Transfer-Encoding: chunked\r\n",
       "zz\r\nhello\r\n0\r\n\r\n" + h},
      {"chunk size with 0x", "Transfer-Encoding: chunked\r\n",
       "0x5\r\nhello\r\n0\r\n\r\n" + h},
      {"negative chunk size", "Transfer-Encoding: chunked\r\n",
       "-5\r\nhello\r\n0\r\n\r\n" + h},
      {"chunk size wraps to 0 in 64 bits", "Transfer-Encoding: chunked\r\n",
       "10000000000000000\r\n\r\n" + h},
      {"chunk data longer than its size", "Transfer-Encoding: chunked\r\n",
       "3\r\nhello\r\n0\r\n\r\n" + h},
      {"chunk lines end in bare LF", "Transfer-Encoding: chunked\r\n",
       "5\nhello\n0\n\n" + h},
      {"last chunk without the blank line", "Transfer-Encoding: chunked\r\n",
       "0\r\n" + h},
      {"control byte in a chunk extension", "Transfer-Encoding: chunked\r\n",
       "5;\x01\r\nhello\r\n0\r\n\r\n" + h},
      {"broken trailer field", "Transfer-Encoding: chunked\r\n",
       "0\r\nBad Trailer\r\n\r\n" + h},
      // HTTP/1.0 knows no chunked coding; a connection that used it must
      // not be kept even when asked to.
      {"TE chunked in HTTP/1.0 kept alive",
       "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n",
       chunkedHidden, true},
  };
  WriteFile(s.Data("carrier.md"), "carrier");
  for (const std::string target : {"PUT /api/carrier.md", "POST /"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(target + ": " + c.name);
      Conn conn(s.port);
      ASSERT_TRUE(conn.Send(target +
                            (c.http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n") +
                            "Host: x\r\n" + c.fields + "\r\n" + c.body));
      std::vector<Response> answers = Answers(conn, 1, 1s);
      ASSERT_FALSE(answers.empty());
      EXPECT_LE(answers.size(), 1u) << answers.back().statusLine;
      for (const Response& r : answers)
        EXPECT_EQ(r.body.find("SMUGGLED"), std::string::npos);
      EXPECT_TRUE(conn.PeerClosed(5s));
      if (answers[0].status == 400 && target.starts_with("PUT")) {
        EXPECT_EQ(ReadFile(s.Data("carrier.md")), "carrier");
      }
      WriteFile(s.Data("carrier.md"), "carrier");
    }
  }
  EXPECT_TRUE(s.Alive());
  EXPECT_EQ(s.proc->Stdout().find("smuggled.md"), std::string::npos)
      << s.proc->Stdout();
}

// A second request inside a well-framed body is body bytes, whoever reads
// them: the handler, or the engine draining what a handler left unread. The
// request after the body is answered next, on the same connection.
TEST(SmugglingTest, RequestInsideABodyIsBodyBytes) {
  Server s;
  ASSERT_TRUE(s.Up());
  auto lengthBody = [](const std::string& b) {
    return "Content-Length: " + Num(b.size()) + "\r\n\r\n" + b;
  };
  auto chunkedBody = [](const std::string& b) {
    return "Transfer-Encoding: chunked\r\n\r\n" + Hex(b.size()) + "\r\n" + b +
           "\r\n0\r\n\r\n";
  };
  const std::string visible = "GET /api/visible.md HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string head;  // request line and Host
    int status;
  };
  const Case cases[] = {
      {"PUT /api/carrier.md HTTP/1.1\r\nHost: x\r\n", 200},
      {"POST / HTTP/1.1\r\nHost: x\r\n", 200},
      {"GET /missing HTTP/1.1\r\nHost: x\r\n", 404},
      {"PUT //a//b.md HTTP/1.1\r\nHost: x\r\n", 301},
      {"PATCH /api/carrier.md HTTP/1.1\r\nHost: x\r\n", 405},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n", 200},
  };
  for (const Case& c : cases) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(c.head + (chunked ? " chunked" : " length"));
      Conn conn(s.port);
      std::string body = chunked ? chunkedBody(kHidden) : lengthBody(kHidden);
      ASSERT_TRUE(conn.Send(c.head + body + visible));
      std::vector<Response> answers = Answers(conn, 2, 200ms);
      ASSERT_EQ(answers.size(), 2u);
      EXPECT_EQ(answers[0].status, c.status);
      EXPECT_EQ(answers[1].body, "VISIBLE");
    }
  }
  EXPECT_EQ(ReadFile(s.Data("carrier.md")), kHidden);

  // A body too large to drain closes the connection instead: what follows
  // it is never read as a request.
  Conn conn(s.port);
  std::string big = std::string(300 * 1024, 'p') + kHidden;
  ASSERT_TRUE(conn.Send("POST /index.html HTTP/1.1\r\nHost: x\r\n" +
                        lengthBody(big) + visible));
  std::vector<Response> answers = Answers(conn, 1, 1s);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Header("Connection").value_or(""), "close");
  EXPECT_TRUE(conn.PeerClosed(5s));
  EXPECT_EQ(s.proc->Stdout().find("smuggled.md"), std::string::npos);
}

// Slow senders at the binary's own bounds, which ask of a head and of a
// body at least 1 KiB in every 10 seconds: a head trickled a byte at a time,
// a body that stops and a body trickled a byte at a time are each answered
// 408 about 10 seconds after they began, and no document changes; a body
// that keeps the pace, for longer than a few such windows, becomes the
// document whole. Other clients are served all along.
TEST(SlowClientTest, BoundsHoldWhileOthersAreServed) {
  Server s;
  WriteFile(s.Data("paced.md"), "old paced");
  WriteFile(s.Data("slow.md"), "old slow");
  WriteFile(s.Data("stalled.md"), "old stalled");
  ASSERT_TRUE(s.Up());
  const std::string timeout =
      "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\n\r\n408 Request Timeout";

  constexpr int kSlowHeads = 40;
  std::vector<std::unique_ptr<Conn>> heads;
  const auto start = Clock::now();
  for (int i = 0; i < kSlowHeads; ++i) {
    heads.push_back(std::make_unique<Conn>(s.port));
    ASSERT_TRUE(heads.back()->Send("GET /api/visible.md HTTP/1.1\r\nHost: x"));
  }
  auto put = [&](Conn& c, const char* name, size_t length) {
    return c.Send("PUT /api/" + std::string(name) +
                  " HTTP/1.1\r\nHost: x\r\nContent-Length: " + Num(length) +
                  "\r\n\r\n");
  };
  Conn stalled(s.port);
  ASSERT_TRUE(put(stalled, "stalled.md", 100));
  ASSERT_TRUE(stalled.Send("0123456789"));
  Conn slow(s.port);
  ASSERT_TRUE(put(slow, "slow.md", 1000));
  // 300 bytes a second, three times the pace, for 30 seconds: sent by the
  // clock, so that a slow turn of this loop is made up at the next.
  std::string pacedBody;
  for (int i = 0; pacedBody.size() < 9000; ++i)
    pacedBody += "paced line " + Num(i) + "\n";
  pacedBody.resize(9000);
  Conn paced(s.port);
  ASSERT_TRUE(put(paced, "paced.md", pacedBody.size()));

  struct Cut {
    std::optional<Clock::duration> at;
    std::string answer;
  };
  std::vector<Cut> cut(kSlowHeads + 2);  // the heads, stalled, slow
  std::vector<Conn*> cutConns;
  for (auto& h : heads) cutConns.push_back(h.get());
  cutConns.push_back(&stalled);
  cutConns.push_back(&slow);
  size_t pacedSent = 0;
  int served = 0, failed = 0;
  Conn keepAlive(s.port);
  while (Clock::now() - start < 90s) {
    auto now = Clock::now();
    // One more byte of every slow sender not yet cut but the stalled one.
    for (size_t i = 0; i < cutConns.size(); ++i) {
      if (cut[i].at) continue;
      pollfd p{cutConns[i]->fd(), POLLIN, 0};
      bool quiet = cutConns[i] == &stalled;
      if (::poll(&p, 1, 0) > 0 || (!quiet && !cutConns[i]->Send("x"))) {
        cut[i].at = now - start;
        cut[i].answer = cutConns[i]->ReadAll(5s);
      }
    }
    size_t due = std::min(
        pacedBody.size(),
        static_cast<size_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - start)
                .count() *
            3 / 10));
    if (due > pacedSent) {
      ASSERT_TRUE(paced.Send(pacedBody.substr(pacedSent, due - pacedSent)));
      pacedSent = due;
    }
    // Others are served meanwhile, on fresh and on kept connections, and a
    // reader sees the paced document as it was or whole.
    Response fresh = s.Get("/api/paced.md");
    ASSERT_TRUE(keepAlive.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    Response kept = ParseResponse(keepAlive.ReadResponse(5s));
    if (fresh.status == 200 && kept.status == 200 &&
        (fresh.body == "old paced" || fresh.body == pacedBody)) {
      ++served;
    } else {
      ++failed;
    }
    bool allCut = std::all_of(cut.begin(), cut.end(),
                              [](const Cut& c) { return c.at.has_value(); });
    if (allCut && pacedSent == pacedBody.size()) break;
    std::this_thread::sleep_for(250ms);
  }

  for (size_t i = 0; i < cut.size(); ++i) {
    SCOPED_TRACE("slow sender " + Num(static_cast<int64_t>(i)));
    ASSERT_TRUE(cut[i].at) << "never cut";
    EXPECT_GE(*cut[i].at, 10s);
    EXPECT_LE(*cut[i].at, 40s);
    EXPECT_EQ(cut[i].answer, timeout);
  }
  EXPECT_EQ(ReadFile(s.Data("stalled.md")), "old stalled");
  EXPECT_EQ(ReadFile(s.Data("slow.md")), "old slow");

  Response done = ParseResponse(paced.ReadResponse(10s));
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(ReadFile(s.Data("paced.md")), pacedBody);
  EXPECT_EQ(failed, 0);
  EXPECT_GT(served, 50);

  // The heads never reached a handler; each slow body's failure is logged
  // as such.
  std::string log = s.proc->Stdout();
  EXPECT_EQ(Count(log, "visible.md"), 0u);
  EXPECT_EQ(Count(log, "Error reading request body: http: request body "
                       "slower than 1024 bytes in 10s"),
            2u)
      << log;
  EXPECT_EQ(Count(log, "level=error"), 2u) << log;
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it =
           fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The descriptor count once it has stopped changing (or reached target).
size_t SettledDescriptors(pid_t pid, size_t target = 0) {
  size_t last = OpenDescriptors(pid);
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(50ms);
    size_t now = OpenDescriptors(pid);
    if (now == target || (target == 0 && now == last)) return now;
    last = now;
  }
  return last;
}

// Thousands of idle connections, silent ones and kept ones after an answer,
// neither stop service nor get dropped early, and all their descriptors are
// given back when they go.
TEST(IdleConnectionTest, ThousandsDoNotStopService) {
  // The test and the server each hold one descriptor per connection: 5000
  // of them, or as many as the hard limit allows where it cannot be raised.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t want = 5000 + 512;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) {
    rlimit raised = lim;
    raised.rlim_max = want;  // allowed with CAP_SYS_RESOURCE
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  lim.rlim_cur =
      lim.rlim_max == RLIM_INFINITY ? want : std::min(lim.rlim_max, want);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  const int kIdle = static_cast<int>(lim.rlim_cur) - 512;
  if (kIdle < 1000) GTEST_SKIP() << "RLIMIT_NOFILE hard limit " << lim.rlim_max;

  Server s;  // inherits the raised limit
  ASSERT_TRUE(s.Up());
  // Each event-loop thread opens its descriptors with its first connection:
  // give every thread some before counting.
  {
    std::vector<std::unique_ptr<Conn>> warm;
    for (int i = 0; i < 256; ++i) {
      warm.push_back(std::make_unique<Conn>(s.port));
      ASSERT_TRUE(warm.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    for (auto& c : warm)
      ASSERT_EQ(ParseResponse(c->ReadResponse(10s)).status, 200);
  }
  const size_t before = SettledDescriptors(s.proc->pid());

  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Conn>(s.port));
    ASSERT_TRUE(idle.back()->ok()) << i;
    if (i % 2 == 1) {
      ASSERT_TRUE(idle.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(ParseResponse(idle.back()->ReadResponse(10s)).status, 200) << i;
    }
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(s.Get("/api/visible.md").body, "VISIBLE") << i;
  }
  // None was closed or answered unasked, and kept ones still serve.
  for (int i = 0; i < kIdle; ++i) {
    pollfd p{idle[i]->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 0), 0) << "connection " << i;
  }
  for (int i = 1; i < kIdle; i += 97) {
    ASSERT_TRUE(
        idle[i]->Send("GET /api/visible.md HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(ParseResponse(idle[i]->ReadResponse(10s)).body, "VISIBLE") << i;
  }
  EXPECT_GE(OpenDescriptors(s.proc->pid()), before + kIdle);

  idle.clear();
  EXPECT_EQ(SettledDescriptors(s.proc->pid(), before), before);
  EXPECT_EQ(s.Get("/api/visible.md").body, "VISIBLE");
}

}  // namespace
}  // namespace scribbet::integration
