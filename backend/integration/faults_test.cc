// Faults around the built binary: a log output that is full, closed or a
// pipe with no reader; clients that vanish in the middle of a body, an
// answer or a file; a disk too full for a new document; and a process out
// of file descriptors. Through all of
// them no document is lost and the server goes on serving.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/testing/support.h"

namespace scribbet::integration {
namespace {

using Clock = std::chrono::steady_clock;

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    out.push_back(text.substr(pos, eol - pos));
    pos = eol + 1;
  }
  return out;
}

// A scribbet in a scratch directory holding data/ and frontend/dist/.
struct Server : ServerProcess {
  explicit Server(SpawnOptions o = {}, bool launch = true) {
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "frontend/dist");
    WriteFile(dir / "frontend/dist/index.html", "<p>index</p>\n");
    if (launch) Launch(std::move(o));
  }

  void Launch(SpawnOptions o) { Spawn("data", std::move(o)); }

  Response Do(std::string_view method, std::string_view target,
              std::optional<std::string_view> body = std::nullopt) {
    std::string req = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: x\r\n";
    if (body) req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    req += "\r\n";
    if (body) req += *body;
    return ParseResponse(Exchange(port, req, 20s));
  }

  // Waits until stdout holds needle at least n times.
  bool WaitForLog(std::string_view needle, size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (Count(proc->Stdout(), needle) >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

// Closes the socket with a reset rather than an orderly end.
void Reset(Conn& c) {
  linger l{1, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(c.fd(), SHUT_RDWR);
}

const char kFullReport[] =
    "Failed to write to log, write /dev/stdout: no space left on device\n";
const char kPipeReport[] =
    "Failed to write to log, write /dev/stdout: broken pipe\n";

// One PUT and one GET that must both succeed whatever happens to the log.
void ServeOneDocument(Server& s) {
  EXPECT_EQ(s.Do("PUT", "/api/a.md", "kept").status, 200);
  EXPECT_EQ(s.Do("GET", "/api/a.md").body, "kept");
  EXPECT_EQ(ReadFile(s.Data("a.md")), "kept");
}

// Seven lines in a run that serves one PUT and one GET: the three start-up
// lines, the two requests and the two of the shutdown.
constexpr size_t kLinesOfOneRun = 7;

TEST(LogOutputTest, FullDeviceReportsEveryLineAndServes) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  SpawnOptions o;
  o.stdoutFd = full;
  Server s(o);
  ::close(full);
  ASSERT_TRUE(s.Up());
  ServeOneDocument(s);
  EXPECT_EQ(s.Stop(), 0);
  std::string want;
  for (size_t i = 0; i < kLinesOfOneRun; ++i) want += kFullReport;
  EXPECT_EQ(s.proc->Stderr(), want);
}

TEST(LogOutputTest, ClosedStdoutDropsLinesSilently) {
  SpawnOptions o;
  o.closeStdout = true;
  Server s(o);
  ASSERT_TRUE(s.Up());
  // The descriptor is taken by /dev/null, so nothing else can land on it.
  EXPECT_EQ(
      fs::read_symlink("/proc/" + std::to_string(s.proc->pid()) + "/fd/1"),
      "/dev/null");
  ServeOneDocument(s);
  EXPECT_EQ(s.Stop(), 0);
  EXPECT_EQ(s.proc->Stderr(), "");
}

// A server whose stdout is a pipe, once the start-up lines have been read
// from it and its reading end closed.
struct PipedServer {
  std::optional<Server> s;

  explicit PipedServer(bool ignoreSigpipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    SpawnOptions o;
    o.stdoutFd = fds[1];
    o.ignoreSigpipe = ignoreSigpipe;
    s.emplace(o);
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (got.find("Server listening on") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    if (got.find("Server listening on") == std::string::npos) s.reset();
  }
};

TEST(LogOutputTest, PipeWithoutReaderEndsTheProcessAtTheNextLine) {
  PipedServer ps(/*ignoreSigpipe=*/false);
  ASSERT_TRUE(ps.s);
  Server& s = *ps.s;
  ASSERT_TRUE(s.Up());
  // Connecting logs nothing; the request's line is the first write.
  EXPECT_TRUE(s.Alive());
  Conn c(s.port);
  ASSERT_TRUE(c.Send("GET /api/a.md HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.ReadAll(10s), "");
  EXPECT_EQ(s.proc->Wait(10s), 128 + SIGPIPE);
  EXPECT_EQ(s.proc->Stderr(), "");
}

TEST(LogOutputTest, PipeWithoutReaderWithSigpipeIgnoredReportsEachLine) {
  PipedServer ps(/*ignoreSigpipe=*/true);
  ASSERT_TRUE(ps.s);
  Server& s = *ps.s;
  ASSERT_TRUE(s.Up());
  ServeOneDocument(s);
  EXPECT_EQ(s.Stop(), 0);
  std::string want;
  for (size_t i = 3; i < kLinesOfOneRun; ++i) want += kPipeReport;
  EXPECT_EQ(s.proc->Stderr(), want);
}

// A writer that goes away part-way through its body, by an orderly close or
// a reset, with the length announced or chunked: the document keeps its old
// content, no temporary file stays, and the failure is one error line.
TEST(DisconnectTest, MidBodyLeavesTheDocumentUntouched) {
  Server s;
  const std::string old(50000, 'o');
  WriteFile(s.Data("a.md"), old);
  ASSERT_TRUE(s.Up());
  const std::string part(300 * 1024, 'n');
  struct Case {
    std::string name, head, part;
    bool reset;
  };
  const Case cases[] = {
      {"length, close", "Content-Length: 1048576\r\n", part, false},
      {"length, reset", "Content-Length: 1048576\r\n", part, true},
      {"chunked, close", "Transfer-Encoding: chunked\r\n", "100000\r\n" + part,
       false},
      {"chunked, reset", "Transfer-Encoding: chunked\r\n", "100000\r\n" + part,
       true},
      {"chunked between chunks", "Transfer-Encoding: chunked\r\n",
       "4\r\nnnnn\r\n", false},
  };
  size_t errors = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Conn conn(s.port);
      ASSERT_TRUE(conn.Send("PUT /api/a.md HTTP/1.1\r\nHost: x\r\n" + c.head +
                            "\r\n" + c.part));
      if (c.reset) Reset(conn);
    }
    ASSERT_TRUE(s.WaitForLog("Error reading request body: ", ++errors));
    EXPECT_EQ(ReadFile(s.Data("a.md")), old);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(s.dir / "data"))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"a.md"});
  }
  EXPECT_EQ(s.Do("GET", "/api/a.md").body, old);
  std::string log = s.proc->Stdout();
  EXPECT_EQ(Count(log, "PUT request for file: a.md"), std::size(cases));
  EXPECT_EQ(s.proc->Stderr(), "");

  // A writer that goes away after the whole body still gets its document.
  {
    Conn conn(s.port);
    ASSERT_TRUE(conn.Send(
        "PUT /api/a.md HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nnew"));
    Reset(conn);
  }
  for (int i = 0; i < 1000 && ReadFile(s.Data("a.md")) != "new"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ReadFile(s.Data("a.md")), "new");
  log = s.proc->Stdout();
  EXPECT_EQ(Count(log, "level=error"), std::size(cases)) << log;
}

// A new document that does not fit is not created at all, not even empty,
// and once space is free again it is.
TEST(FullDiskTest, NewDocumentThatDoesNotFitIsNotCreated) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Server s({}, /*launch=*/false);
  SpawnOptions o;
  o.prefix = {"unshare",
              "-m",
              "--propagation",
              "private",
              "sh",
              "-c",
              "mount -t tmpfs -o size=256k tmpfs data && exec \"$@\"",
              "sh"};
  s.Launch(o);
  if (!s.Up())
    GTEST_SKIP() << "the tmpfs mount was refused: " << s.proc->Stderr();
  const std::string data =
      "/proc/" + std::to_string(s.proc->pid()) + "/root" + s.dir / "data";
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::string old(200 * 1024, 'o'), fresh(100 * 1024, 'n');
  ASSERT_EQ(s.Do("PUT", "/api/old.md", old).status, 200);
  for (std::string method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    Response r = s.Do(method, "/api/new.md", fresh);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, method == "POST"
                          ? "{\"error\":\"failed to create file\"}\n"
                          : "{\"error\":\"failed to update file\"}\n");
    EXPECT_EQ(names(), std::vector<std::string>{"old.md"});
    EXPECT_EQ(s.Do("GET", "/api/new.md").status, 404);
  }
  EXPECT_EQ(s.Do("DELETE", "/api/old.md").status, 204);
  EXPECT_EQ(s.Do("POST", "/api/new.md", fresh).status, 201);
  EXPECT_EQ(s.Do("GET", "/api/new.md").body, fresh);
  EXPECT_EQ(names(), std::vector<std::string>{"new.md"});
}

// 24 MiB of a pattern, so that a cut or shifted answer shows.
std::string BigContent() {
  std::string big(24 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + i % 26);
  return big;
}

// Readers of target that go away while its large answer is on its way: at
// once or after a first part, by a close or a reset, some with a second
// request pipelined. Afterwards the process is alive, has reported nothing,
// and sends the whole answer to a reader that stays.
void DropReaders(Server& s, const std::string& target,
                 const std::string& want) {
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(target + " #" + std::to_string(i));
    Conn c(s.port);
    const std::string get = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(c.Send(i % 3 == 2 ? get + get : get));
    if (i % 2 == 1) {  // read a first part
      char buf[65536];
      size_t got = 0;
      while (got < std::min<size_t>(1 << 20, want.size() / 2)) {
        pollfd p{c.fd(), POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 10000), 0);
        ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << std::strerror(errno) << " after " << got;
        got += static_cast<size_t>(n);
      }
    }
    if (i % 4 < 2) Reset(c);
  }
  EXPECT_EQ(s.Do("GET", target).body, want);
  EXPECT_TRUE(s.Alive());
  EXPECT_EQ(Count(s.proc->Stdout(), "level=error"), 0u) << s.proc->Stdout();
  EXPECT_EQ(s.proc->Stderr(), "");
  EXPECT_EQ(s.Stop(), 0);
}

TEST(DisconnectTest, MidAnswerLeavesTheServerServing) {
  Server s;
  const std::string big = BigContent();
  WriteFile(s.Data("big.md"), big);
  ASSERT_TRUE(s.Up());
  DropReaders(s, "/api/big.md", big);
}

// A document small enough to be spliced from a pipe rather than copied.
TEST(DisconnectTest, MidSplicedAnswerLeavesTheServerServing) {
  Server s;
  const std::string mid = BigContent().substr(0, 900 << 10);
  WriteFile(s.Data("mid.md"), mid);
  ASSERT_TRUE(s.Up());
  DropReaders(s, "/api/mid.md", mid);
}

TEST(DisconnectTest, MidFileLeavesTheServerServing) {
  Server s;
  const std::string big = BigContent();
  WriteFile(s.dir / "frontend/dist/big.bin", big);
  ASSERT_TRUE(s.Up());
  DropReaders(s, "/big.bin", big);
}

// A client that ends its side after the request still gets the whole answer.
TEST(DisconnectTest, HalfClosedClientGetsItsAnswer) {
  Server s;
  WriteFile(s.Data("a.md"), "half");
  ASSERT_TRUE(s.Up());
  for (const std::string target : {"/api/a.md", "/"}) {
    SCOPED_TRACE(target);
    Conn c(s.port);
    ASSERT_TRUE(c.Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    c.ShutdownWrite();
    Response r = ParseResponse(c.ReadResponse(10s));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, target == "/" ? "<p>index</p>\n" : "half");
  }
}

// Whether s is a pause: decimal digits, then "ms" or "s".
bool IsPause(std::string_view s) {
  const std::string_view digits =
      s.substr(0, s.find_first_not_of("0123456789"));
  const std::string_view unit = s.substr(digits.size());
  return !digits.empty() && (unit == "ms" || unit == "s");
}

// The accept lines on stderr, in order, with their pauses.
std::vector<std::string> AcceptPauses(const std::string& err, int port) {
  const std::string head =
      "####/##/## ##:##:## http: Accept error: accept tcp 127.0.0.1:" +
      std::to_string(port) + ": accept4: too many open files; retrying in ";
  std::vector<std::string> out;
  for (const std::string& l : Lines(err)) {
    const std::string_view pause =
        std::string_view(l).substr(std::min(head.size(), l.size()));
    if (HasShape(l.substr(0, head.size()), head) && IsPause(pause))
      out.emplace_back(pause);
    else
      out.push_back("unexpected: " + l);
  }
  return out;
}

// Room for every event-loop thread's own descriptors and a few dozen
// connections.
int DescriptorLimit() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  int threads = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0
                    ? CPU_COUNT(&cpus)
                    : static_cast<int>(std::thread::hardware_concurrency());
  return 64 + 4 * std::max(threads, 1);
}

// Out of file descriptors, every connection busy with a request (from many
// addresses, none past its fair share): connections wait in the backlog,
// the accept is retried with a growing pause and a line each time, a
// request on a connection already accepted fails without touching the
// document, and once descriptors are free again everything is served and
// the pause starts over.
TEST(DescriptorExhaustionTest, AcceptRetriesAndRecovers) {
  Server s({}, /*launch=*/false);
  WriteFile(s.Data("a.md"), "old");
  const int limit = DescriptorLimit();
  SpawnOptions o;
  o.prefix = {"prlimit", "--nofile=" + std::to_string(limit) + ":" +
                             std::to_string(limit)};
  s.Launch(o);
  ASSERT_TRUE(s.Up());

  // Each sends the start of a head, which keeps it busy: nothing that only
  // waits is there to be closed for room.
  auto exhaust = [&](std::vector<std::unique_ptr<Conn>>& conns) {
    size_t lines = Lines(s.proc->Stderr()).size();
    for (int i = 0; i < limit + 100; ++i) {
      const std::string from = "127.0.1." + std::to_string(1 + i / 8);
      conns.push_back(std::make_unique<Conn>(s.port, "127.0.0.1", from.c_str()));
      if (!conns.back()->ok()) return false;
      const char* start = i == 0 ? "PUT /api/a.md HTTP/1.1\r\n" : "GET / HTTP/1.1\r\n";
      if (!conns.back()->Send(start)) return false;
    }
    for (int i = 0; i < 1000; ++i) {
      if (Lines(s.proc->Stderr()).size() >= lines + 5) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };

  std::vector<std::unique_ptr<Conn>> conns;
  ASSERT_TRUE(exhaust(conns)) << s.proc->Stderr();
  std::vector<std::string> pauses = AcceptPauses(s.proc->Stderr(), s.port);
  ASSERT_GE(pauses.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(pauses.begin(), pauses.begin() + 5),
            (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms"}));

  // The first connections were accepted before the descriptors ran out; a
  // write on one cannot open its files and leaves the document whole.
  ASSERT_TRUE(
      conns[0]->Send("Host: x\r\nContent-Length: 3\r\n\r\nnew"));
  Response put = ParseResponse(conns[0]->ReadResponse(10s));
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(put.body, "{\"error\":\"failed to update file\"}\n");
  EXPECT_EQ(ReadFile(s.Data("a.md")), "old");
  ASSERT_TRUE(conns[1]->Send("Host: x\r\n\r\n"));
  Response get = ParseResponse(conns[1]->ReadResponse(10s));
  EXPECT_GE(get.status, 500) << get.statusLine;
  EXPECT_TRUE(
      s.WaitForLog("Error writing file a.md: open data/a.md: too many "
                   "open files",
                   1))
      << s.proc->Stdout();

  conns.clear();
  EXPECT_EQ(s.Do("PUT", "/api/a.md", "new").status, 200);
  EXPECT_EQ(s.Do("GET", "/api/a.md").body, "new");
  EXPECT_EQ(s.Do("GET", "/").status, 200);

  // A second shortage starts the pause from the beginning.
  size_t seen = AcceptPauses(s.proc->Stderr(), s.port).size();
  ASSERT_TRUE(exhaust(conns));
  pauses = AcceptPauses(s.proc->Stderr(), s.port);
  ASSERT_GT(pauses.size(), seen);
  EXPECT_EQ(pauses[seen], "5ms");
  conns.clear();
  EXPECT_EQ(s.Do("GET", "/api/a.md").body, "new");
  EXPECT_TRUE(s.Alive());
  EXPECT_EQ(s.Stop(), 0);
}

// At the descriptor limit, the connections that only wait (idle after an
// answer, from many addresses) are closed to make room, longest waiting
// first: new clients are all served, at once.
TEST(DescriptorExhaustionTest, WaitingConnectionsMakeRoom) {
  Server s({}, /*launch=*/false);
  const int limit = DescriptorLimit();
  SpawnOptions o;
  o.prefix = {"prlimit", "--nofile=" + std::to_string(limit) + ":" +
                             std::to_string(limit)};
  s.Launch(o);
  ASSERT_TRUE(s.Up());

  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < limit + 50; ++i) {
    const std::string from = "127.0.2." + std::to_string(1 + i / 8);
    auto c = std::make_unique<Conn>(s.port, "127.0.0.1", from.c_str());
    ASSERT_TRUE(c->ok());
    ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    Response r = ParseResponse(c->ReadResponse(10s));
    ASSERT_EQ(r.status, 200) << "connection " << i;
    idle.push_back(std::move(c));
  }
  // More connections were served than there are descriptors: the first
  // ones were closed for the later ones.
  EXPECT_TRUE(idle.front()->PeerClosed(5s));
  int served = 0;
  auto began = Clock::now();
  for (int i = 0; i < 33; ++i) {
    Conn c(s.port, "127.0.0.1", "127.0.3.1");
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    if (ParseResponse(c.ReadResponse(5s)).status == 200) ++served;
  }
  EXPECT_EQ(served, 33);
  EXPECT_LT(Clock::now() - began, 10s);
  EXPECT_TRUE(s.Alive());
  EXPECT_EQ(s.Stop(), 0);
}

}  // namespace
}  // namespace scribbet::integration
