// What one client can make the built binary hold: heads that announce large
// bodies and send none, heads of many small fields, heads kept on an idle
// connection, chunk lines and trailers that never end, all measured in the
// server's resident memory; and Host values the engine must refuse.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/testing/support.h"

namespace scribbet::integration {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kMiB = 1 << 20;

// Under a sanitizer the binary's memory is the sanitizer's (freed blocks
// held in quarantine, shadow bytes): the figures then say nothing of the
// server's own, and only the answers are checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasured = false;
#else
constexpr bool kMeasured = true;
#endif

// A field of /proc/<pid>/status in bytes (VmRSS now, VmHWM the peak).
size_t Status(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line[key.size()] == ':') {
      return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
  }
  return 0;
}

struct Server : ServerProcess {
  Server() {
    fs::create_directories(dir / "data");
    WriteFile(Data("doc.md"), "the document");
    Spawn("data");
  }
  Response Get(std::string_view target) {
    return ParseResponse(Exchange(
        port,
        "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  }
  size_t Rss() { return Status(proc->pid(), "VmRSS"); }
  size_t Peak() { return Status(proc->pid(), "VmHWM"); }
  // Waits until the log holds n lines with text.
  bool Logged(std::string_view text, size_t n) {
    for (auto end = Clock::now() + 20s; Clock::now() < end;) {
      if (Count(proc->Stdout(), text) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// A head of about bytes in fields "a:1".
std::string ManyFields(std::string_view start, size_t bytes) {
  std::string head(start);
  while (head.size() + 5 < bytes) head += "a:1\r\n";
  return head + "\r\n";
}

TEST(MemoryBoundsTest, AnnouncedLengthsReserveNothing) {
  Server s;
  ASSERT_TRUE(s.Up());
  const size_t before = s.Rss();
  // 60 saves that announce 30 MiB each and send no body held 1.85 GB when
  // the length was reserved up front.
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 60; ++i) {
    conns.push_back(std::make_unique<Conn>(s.port));
    ASSERT_TRUE(conns.back()->Send(
        "PUT /api/big" + std::to_string(i) +
        ".md HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 31457280\r\n\r\n"));
  }
  ASSERT_TRUE(s.Logged("PUT request for file", 60));
  if (kMeasured) {
    EXPECT_LT(s.Rss() - before, 48 * kMiB) << s.Rss() - before;
  }
  conns.clear();
  EXPECT_EQ(s.Get("/api/doc.md").body, "the document");
}

TEST(MemoryBoundsTest, ManySmallFieldsCostAboutWhatTheyWeigh) {
  Server s;
  ASSERT_TRUE(s.Up());
  const size_t before = s.Rss();
  // 40 heads of 200,000 fields (1 MB each) at once held 12 bytes per byte:
  // about 480 MB. Each is answered, by its route or by a 503 when the
  // memory budget is taken.
  const std::string head =
      ManyFields("GET /api/doc.md HTTP/1.1\r\nHost: 127.0.0.1\r\n", 1000000);
  std::vector<std::thread> clients;
  std::atomic<int> served{0}, refused{0};
  for (int i = 0; i < 40; ++i) {
    clients.emplace_back([&] {
      Conn c(s.port);
      std::thread sender([&] { c.Send(head); });
      Response r = ParseResponse(c.ReadResponse(20s));
      if (r.status == 200 && r.body == "the document") ++served;
      if (r.status == 503) ++refused;
      c.ShutdownWrite();
      sender.join();
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(served + refused, 40);
  EXPECT_GT(served.load(), 0);
  if (kMeasured) {
    EXPECT_LT(s.Peak() - before, 100 * kMiB) << s.Peak() - before;
  }
  EXPECT_TRUE(s.Alive());
}

TEST(MemoryBoundsTest, KeptConnectionHoldsNothingOfItsLastHead) {
  Server s;
  ASSERT_TRUE(s.Up());
  ASSERT_EQ(s.Get("/api/doc.md").status, 200);
  const size_t before = s.Rss();
  // An idle connection after one 1 MB head kept 12.3 MiB until it closed.
  Conn c(s.port);
  ASSERT_TRUE(c.Send(
      ManyFields("GET /api/doc.md HTTP/1.1\r\nHost: 127.0.0.1\r\n", 1000000)));
  ASSERT_EQ(ParseResponse(c.ReadResponse(20s)).body, "the document");
  if (kMeasured) {
    EXPECT_LT(s.Rss() - std::min(before, s.Rss()), 4 * kMiB)
        << s.Rss() << " after, " << before << " before";
  }
  ASSERT_TRUE(c.Send("GET /api/doc.md HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(ParseResponse(c.ReadResponse()).body, "the document");
}

TEST(MemoryBoundsTest, EndlessChunkLineOrTrailerIsRefused) {
  Server s;
  ASSERT_TRUE(s.Up());
  const size_t before = s.Rss();
  const std::string head =
      "PUT /api/endless.md HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // 16 MiB of either, which was held whole until the client stopped.
  const std::string bodies[] = {
      std::string(16 * kMiB, '1'),
      "5;" + std::string(16 * kMiB, 'e'),
      "5\r\nhello\r\n0\r\nX-Trailer: " + std::string(16 * kMiB, 't'),
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 16));
    Conn c(s.port);
    std::thread sender([&] { c.Send(head + body); });
    Response r = ParseResponse(c.ReadResponse(20s));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"invalid request body\"}\n");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.PeerClosed(10s));
    sender.join();
  }
  EXPECT_FALSE(fs::exists(s.Data("endless.md")));
  if (kMeasured) {
    EXPECT_LT(s.Peak() - before, 8 * kMiB) << s.Peak() - before;
  }
  EXPECT_EQ(Count(s.proc->Stdout(),
                  "Error reading request body: http: chunk "
                  "line or trailers too long"),
            3u);
}

TEST(MemoryBoundsTest, BurstOfConnectionsGivesItsMemoryBack) {
  if (!kMeasured) GTEST_SKIP() << "memory is the sanitizer's";
  Server s;
  ASSERT_TRUE(s.Up());
  const size_t before = s.Rss();
  // 900 connections each holding an unfinished head: after they are gone
  // the server held about all it had taken (29 MiB for 3,000 of them).
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 900; ++i) {
    conns.push_back(std::make_unique<Conn>(s.port));
    ASSERT_TRUE(conns.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  }
  auto waitFor = [&](auto cond) {
    for (auto end = Clock::now() + 20s; Clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(waitFor([&] { return s.Rss() > before + 6 * kMiB; }))
      << s.Rss() - before;
  conns.clear();
  EXPECT_TRUE(waitFor([&] { return s.Rss() < before + 4 * kMiB; }))
      << s.Rss() << " now, " << before << " before";
}

TEST(HostTest, InvalidHostIsTheEnginesOwn400) {
  Server s;
  ASSERT_TRUE(s.Up());
  const std::string invalid[] = {
      "a b",    "a/b",   "a@b",       "[::1", "host:port:x", "host:-1", "%zz",
      "[::1]x", "a:b@c", "b\xC3\xBC", "",
  };
  for (const std::string& host : invalid) {
    SCOPED_TRACE(host);
    std::string raw = Exchange(
        s.port, "GET /api/doc.md HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    Response r = ParseResponse(raw);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request") << raw;
    ASSERT_EQ(r.headers.size(), 2u) << raw;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(r.body.starts_with("400 Bad Request")) << r.body;
  }
  // No route ran for them.
  EXPECT_EQ(Count(s.proc->Stdout(), "GET request for file"), 0u);
  // Valid ones pass the engine (what a route then makes of the name is its
  // own affair).
  const std::string valid[] = {"localhost", "127.0.0.1:8080", "[::1]:8080",
                               "example.com", "xn--bcher-kva.example"};
  for (const std::string& host : valid) {
    SCOPED_TRACE(host);
    Response r = ParseResponse(Exchange(
        s.port, "GET /api/doc.md HTTP/1.1\r\nHost: " + host + "\r\n\r\n"));
    EXPECT_NE(r.status, 400);
    EXPECT_NE(r.status, 0);
  }
}

}  // namespace
}  // namespace scribbet::integration
