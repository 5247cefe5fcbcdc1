// The server's lifecycle (signals, graceful shutdown, listen failures) and
// its routing, seen from outside the built binary.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/testing/support.h"

namespace scribbet::integration {
namespace {

SpawnOptions InDir(const TempDir& dir) {
  SpawnOptions o;
  o.cwd = dir.path();
  return o;
}

size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

// Whether the lines appear in this order.
::testing::AssertionResult InOrder(const std::string& out,
                                   std::vector<std::string> lines) {
  size_t pos = 0;
  for (const auto& l : lines) {
    size_t at = out.find(l, pos);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure()
             << "missing (in order) \"" << l << "\" in:\n"
             << out;
    }
    pos = at + l.size();
  }
  return ::testing::AssertionSuccess();
}

// A running scribbet in a scratch working directory holding data/ and
// frontend/dist/.
struct Server : ServerProcess {
  Process& p() { return *proc; }

  // Starts on a free port and waits until it accepts connections.
  void Start(std::vector<std::string> extra = {}) {
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "frontend/dist");
    Spawn("data", {}, std::move(extra));
    if (!Up()) {
      std::string last = p().Stdout() + p().Stderr();
      proc.reset();
      FAIL() << "scribbet did not start listening; its last output:\n" << last;
    }
  }
};

TEST(LifecycleTest, SignalStopsAnIdleServerCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    Server s;
    s.Start();
    ASSERT_TRUE(s.proc);
    EXPECT_EQ(s.Stop(sig), 0) << "signal " << sig;
    std::string listen = "127.0.0.1:" + std::to_string(s.port);
    EXPECT_TRUE(
        InOrder(s.p().Stdout(),
                {"Starting scribbet server", "Server starting on " + listen,
                 "Server listening on " + listen, "Shutting down server...",
                 "Server stopped"}));
    EXPECT_EQ(s.p().Stdout().find("level=error"), std::string::npos)
        << s.p().Stdout();
    EXPECT_FALSE(Conn(s.port).ok()) << "still accepting after the exit";
  }
}

// A PUT whose body is still arriving when the signal comes keeps the
// shutdown waiting. Meanwhile idle connections are closed, new ones are
// refused and further signals change nothing; the rest of the body is then
// read, the document written whole and answered with "Connection: close",
// and only then does the server stop.
TEST(LifecycleTest, RequestInFlightCompletes) {
  Server s;
  s.Start();
  ASSERT_TRUE(s.proc);
  Conn idle(s.port);
  ASSERT_TRUE(idle.Send("GET /api/none.md HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(ParseResponse(idle.ReadResponse()).status, 0);
  Conn busy(s.port);
  ASSERT_TRUE(
      busy.Send("PUT /api/plan.md HTTP/1.1\r\nHost: x\r\nContent-Length: "
                "10\r\n\r\nhello"));
  ASSERT_TRUE(s.p().WaitForStdout("PUT request for file: plan.md"));

  s.p().Signal(SIGTERM);
  ASSERT_TRUE(s.p().WaitForStdout("Shutting down server..."));
  EXPECT_TRUE(idle.PeerClosed(3s)) << "idle connection left open";
  bool refused = false;
  for (auto deadline = std::chrono::steady_clock::now() + 3s;
       !refused && std::chrono::steady_clock::now() < deadline;) {
    refused = !Conn(s.port).ok();
  }
  EXPECT_TRUE(refused) << "still accepting during the shutdown";
  s.p().Signal(SIGINT);
  s.p().Signal(SIGTERM);

  ASSERT_TRUE(busy.Send("world"));
  Response r = ParseResponse(busy.ReadResponse(10s));
  EXPECT_EQ(r.status, 200) << r.statusLine;
  EXPECT_EQ(r.Header("Connection").value_or(""), "close");
  EXPECT_TRUE(busy.PeerClosed(5s));
  EXPECT_EQ(s.p().Wait(15s).value_or(-1), 0);
  std::string out = s.p().Stdout();
  EXPECT_EQ(Count(out, "Shutting down server..."), 1u) << out;
  EXPECT_TRUE(InOrder(out, {"Shutting down server...", "Server stopped"}));
  EXPECT_EQ(ReadFile(s.Data("plan.md")), "helloworld");
}

// A large answer that the client reads slowly: every byte arrives, then the
// connection closes.
TEST(LifecycleTest, LargeAnswerInFlightIsSentWhole) {
  Server s;
  std::string big(16 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + i % 26);
  std::filesystem::create_directories(s.dir / "data");
  WriteFile(s.Data("big.md"), big);
  s.Start();
  ASSERT_TRUE(s.proc);
  Conn c(s.port);
  ASSERT_TRUE(c.Send("GET /api/big.md HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(s.p().WaitForStdout("GET request for file: big.md"));
  s.p().Signal(SIGTERM);
  ASSERT_TRUE(s.p().WaitForStdout("Shutting down server..."));
  std::string raw = c.ReadAll(10s);
  Response r = ParseResponse(raw);
  EXPECT_EQ(r.status, 200) << r.statusLine;
  EXPECT_TRUE(r.body == big) << "body of " << r.body.size() << " bytes";
  EXPECT_EQ(s.p().Wait(15s).value_or(-1), 0);
  EXPECT_NE(s.p().Stdout().find("Server stopped"), std::string::npos);
}

// A connection that keeps the shutdown busy past its deadline, five seconds
// after the signal, makes the process exit with status 1: a request that
// never completes, or a connection accepted just before the signal that has
// not sent a byte yet.
TEST(LifecycleTest, BusyConnectionRunsIntoTheDeadline) {
  for (bool silent : {false, true}) {
    Server s;
    s.Start();
    ASSERT_TRUE(s.proc);
    Conn c(s.port);
    if (silent) {
      // Accepting goes in order, so a later exchange that is answered shows
      // that the silent connection has been accepted.
      ASSERT_NE(ParseResponse(Exchange(s.port,
                                       "GET /api/x.md HTTP/1.1\r\nHost: x\r\n"
                                       "Connection: close\r\n\r\n"))
                    .status,
                0);
    } else {
      ASSERT_TRUE(
          c.Send("PUT /api/half.md HTTP/1.1\r\nHost: x\r\nContent-Length: "
                 "10\r\n\r\nhalf"));
      ASSERT_TRUE(s.p().WaitForStdout("PUT request for file: half.md"));
    }
    auto signalled = std::chrono::steady_clock::now();
    s.p().Signal(SIGTERM);
    EXPECT_EQ(s.p().Wait(20s).value_or(-1), 1) << "silent " << silent;
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, 4900ms);
    EXPECT_TRUE(InOrder(s.p().Stdout(),
                        {"Shutting down server...",
                         "Server shutdown error: context deadline exceeded",
                         "Server failed: context deadline exceeded"}));
    EXPECT_EQ(s.p().Stdout().find("Server stopped"), std::string::npos);
  }
}

// A listen failure is logged and leaves the process waiting for a signal,
// after which it stops cleanly with status 0.
TEST(ListenFailureTest, TakenPortAndBadAddresses) {
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  std::string port = std::to_string(ntohs(a.sin_port));

  struct Case {
    std::vector<std::string> args;
    std::string listening, error;
  } cases[] = {
      {{"--port", port},
       "Server listening on 127.0.0.1:" + port,
       "Server error: listen tcp 127.0.0.1:" + port +
           ": bind: address already in use"},
      {{"--host", "::1", "--port", "8080"},
       "Server listening on ::1:8080",
       "Server error: listen tcp: address ::1:8080: too many colons in "
       "address"},
      {{"--port", "70000"},
       "Server listening on 127.0.0.1:70000",
       "Server error: listen tcp: address 70000: invalid port"},
      {{"--port=-1"},
       "Server listening on 127.0.0.1:-1",
       "Server error: listen tcp: address -1: invalid port"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Process p = Process::Start(c.args, InDir(dir));
    ASSERT_TRUE(p.WaitForStdout(c.error)) << p.Stdout() << p.Stderr();
    EXPECT_TRUE(InOrder(p.Stdout(), {c.listening, c.error}));
    EXPECT_FALSE(p.Wait(100ms)) << "exited after the listen failure";
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s).value_or(-1), 0) << c.error;
    EXPECT_TRUE(InOrder(
        p.Stdout(), {c.error, "Shutting down server...", "Server stopped"}));
  }
  ::close(taken);
}

bool HaveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The TCP ports that process pid listens on, found through /proc.
std::vector<int> ListeningPorts(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string link = std::filesystem::read_symlink(e.path(), ec).string();
    if (link.starts_with("socket:["))
      inodes.insert(link.substr(8, link.size() - 9));
  }
  std::vector<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(ReadFile(table));
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, skip, inode;
      f >> sl >> local >> remote >> state;
      for (int i = 0; i < 5; ++i) f >> skip;
      f >> inode;
      if (state == "0A" && inodes.count(inode)) {
        ports.push_back(
            std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
  }
  return ports;
}

// Port 0 lets the system choose; the log line shows the 0 as configured.
TEST(ListenAddressTest, PortZero) {
  TempDir dir;
  Process p = Process::Start({"--port", "0"}, InDir(dir));
  ASSERT_TRUE(p.WaitForStdout("Server listening on 127.0.0.1:0\""));
  std::vector<int> ports;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       ports.empty() && std::chrono::steady_clock::now() < deadline;) {
    ports = ListeningPorts(p.pid());
  }
  ASSERT_EQ(ports.size(), 1u) << p.Stdout();
  EXPECT_NE(ports[0], 0);
  EXPECT_EQ(
      ParseResponse(Exchange(ports[0], "GET // HTTP/1.1\r\nHost: x\r\n\r\n"))
          .status,
      301);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s).value_or(-1), 0);
}

TEST(ListenAddressTest, BracketedIPv6AndEmptyHost) {
  {
    Server s;
    s.Start({"--host", ""});
    ASSERT_TRUE(s.proc);
    EXPECT_NE(
        s.p().Stdout().find("Server listening on :" + std::to_string(s.port)),
        std::string::npos)
        << s.p().Stdout();
    EXPECT_EQ(s.Stop(), 0);
  }
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  TempDir dir;
  int port = FreePort();
  Process p = Process::Start(
      {"--host", "[::1]", "--port", std::to_string(port)}, InDir(dir));
  ASSERT_TRUE(WaitForPort(port, 10s, "::1")) << p.Stdout();
  EXPECT_NE(
      p.Stdout().find("Server listening on [::1]:" + std::to_string(port)),
      std::string::npos);
  Conn c(port, "::1");
  ASSERT_TRUE(c.Send("GET /api//a.md HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(ParseResponse(c.ReadResponse()).status, 301);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s).value_or(-1), 0);
}

// One server for the routing tests; each test uses its own names.
class RoutingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new Server;
    server->Start();
  }
  static void TearDownTestSuite() {
    if (server->proc) server->Stop();
    delete server;
  }
  void SetUp() override { ASSERT_TRUE(server->proc); }

  static Response Get(std::string_view target,
                      std::string_view method = "GET") {
    return ParseResponse(Exchange(
        server->port, std::string(method) + " " + std::string(target) +
                          " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }

  static Server* server;
};
Server* RoutingTest::server = nullptr;

TEST_F(RoutingTest, NonCanonicalPathsRedirect) {
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/api//a.md", "/api/a.md"},
      {"/api/x/../a.md", "/api/a.md"},
      {"/../api/a.md", "/api/a.md"},
      {"/api/%2E%2E/a.md", "/a.md"},
      {"/api/./a.md?v=2", "/api/a.md?v=2"},
      {"/a//b?", "/a/b?"},
      {"//", "/"},
      {"/a/b/.", "/a/b"},
      {"/a/b/./", "/a/b/"},
      {"/api//my%20notes.md", "/api/my%20notes.md"},
      {"/x//%C3%A9%3F%25?q=%20&r", "/x/%C3%A9%3F%25?q=%20&r"},
      {"http://example.com:81/a//b?x", "http://example.com:81/a/b?x"},
  };
  for (const auto& c : cases) {
    Response r = Get(c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.Header("Location").value_or("<none>"), c.location) << c.target;
    EXPECT_EQ(r.Header("Content-Length").value_or("<none>"), "0") << c.target;
    EXPECT_EQ(r.body, "") << c.target;
  }
}

// Every method is redirected without its body being taken as a request: the
// connection goes on with the next request, and no document is touched.
TEST_F(RoutingTest, RedirectTouchesNothingAndKeepsTheConnection) {
  Conn c(server->port);
  for (std::string method : {"PUT", "POST", "DELETE", "PATCH"}) {
    ASSERT_TRUE(
        c.Send(method +
               " /api//redirected.md HTTP/1.1\r\nHost: x\r\nContent-Length: "
               "13\r\n\r\nGET / HTTP/1.1"));
    Response r = ParseResponse(c.ReadResponse());
    EXPECT_EQ(r.status, 301) << method;
    EXPECT_EQ(r.Header("Location").value_or(""), "/api/redirected.md");
  }
  EXPECT_FALSE(std::filesystem::exists(server->Data("redirected.md")));
  EXPECT_EQ(server->p().Stdout().find("redirected.md"), std::string::npos);
}

// Which handler answered: the document API answers a missing document with
// its JSON error, the front end's file server with plain text.
std::string Answerer(const Response& r) {
  if (r.body == "{\"error\":\"file not found\"}\n") return "api";
  if (r.body == "404 page not found\n") return "files";
  return "other: " + r.statusLine + " " + r.body;
}

TEST_F(RoutingTest, APIPathsReachTheAPIAndTheRestTheFiles) {
  struct Case {
    std::string target, want;
  } cases[] = {
      {"/api/missing.md", "api"},
      {"/api/xymd", "api"},
      {"/api/..md", "api"},
      {"/api/dir/missing.md", "api"},
      {"/api/a%0Db.md", "api"},
      {"/api/%C3%A9.md", "api"},
      {"/api/missing.md?x=1", "api"},
      {"/api/.md", "files"},
      {"/api/md", "files"},
      {"/api/missing.md/", "files"},
      {"/api/A.MD", "files"},
      {"/API/a.md", "files"},
      {"/api/a.mdx", "files"},
      {"/api", "files"},
      {"/api/", "files"},
      {"/api/a%0Ab.md", "files"},
      {"/api/%C3%A9md", "files"},
      {"/editor/notes", "files"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Answerer(Get(c.target)), c.want) << c.target;
}

// The variable reaches the API decoded and whole: each target reads the
// document of that name.
TEST_F(RoutingTest, FilenameIsTheDecodedRest) {
  struct Case {
    std::string target, file;
  } cases[] = {
      {"/api/a.md?x=1", "a.md"},
      {"/api/sub%2Fb.md", "sub/b.md"},
      {"/api/my%20notes.md", "my notes.md"},
      {"/api/c%0Dr.md", "c\rr.md"},
      {"/api/%C3%A9.md", "\xC3\xA9.md"},
      {"/api/xymd", "xymd"},
  };
  std::filesystem::create_directories(server->Data("sub"));
  for (const auto& c : cases)
    WriteFile(server->Data(c.file), "content of " + c.file);
  for (const auto& c : cases) {
    Response r = Get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, "content of " + c.file) << c.target;
  }
}

// The file server sees the full path: no prefix is stripped, and the API's
// refusals are looked up under frontend/dist as they stand.
TEST_F(RoutingTest, FrontEndGetsThePathUnchanged) {
  std::filesystem::create_directories(server->dir / "frontend/dist/API");
  WriteFile(server->dir / "frontend/dist/index.html", "<p>editor</p>");
  WriteFile(server->dir / "frontend/dist/API/x.md", "upper");
  EXPECT_EQ(Get("/").body, "<p>editor</p>");
  Response index = Get("/index.html");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.Header("Location").value_or(""), "./");
  EXPECT_EQ(Get("/API/x.md").body, "upper");
}

TEST_F(RoutingTest, OtherMethodsReachTheAPIHandler) {
  for (std::string method : {"OPTIONS", "HEAD", "PATCH", "get"}) {
    Response r = Get("/api/a.md", method);
    EXPECT_EQ(r.status, 405) << method;
  }
}

}  // namespace
}  // namespace scribbet::integration
