// Accepting while the process is out of file descriptors. In a test binary
// of its own: the lowered descriptor limit holds for the whole process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "backend/platform/http/engine_test_support.h"

namespace scribbet::http::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Standard error into a pipe that the test reads, while it lives.
class StderrPipe {
 public:
  StderrPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = fds[0];
    saved_ = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
  }
  ~StderrPipe() {
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
    if (read_ >= 0) ::close(read_);
  }
  bool ok() const { return read_ >= 0 && saved_ >= 0; }
  // Reads until what was written holds needle; false when timeout passed
  // first. Opens no descriptor.
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout) {
    auto end = Clock::now() + timeout;
    while (text_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{read_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) return false;
      text_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& Text() const { return text_; }

 private:
  int read_ = -1;
  int saved_ = -1;
  std::string text_;
};

TEST_F(EngineTest, AcceptPausesWhileOutOfDescriptors) {
  Start(Options{.threads = 1});
  auto a = std::make_unique<Conn>(port());
  ASSERT_TRUE(a->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(ParseResponse(a->ReadResponse()).body, "hello");
  // Busy in its handler: no connection only waits, to be closed for room.
  ASSERT_TRUE(a->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(events_.hold.AwaitEntered(1));

  StderrPipe err;
  ASSERT_TRUE(err.ok());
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
  // Two failed accepts, the pause doubling between them.
  std::string line = "http: Accept error: accept tcp 127.0.0.1:" + Num(port()) +
                     ": accept4: too many open files; retrying in ";
  bool paused = sent && err.WaitFor(line + "10ms\n", 30s);
  events_.hold.Release();
  a.reset();
  std::string answer;
  for (auto end = Clock::now() + 30s; paused && Clock::now() < end;) {
    pollfd pfd{b, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(b, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(b);
  ::setrlimit(RLIMIT_NOFILE, &old);

  ASSERT_TRUE(sent);
  EXPECT_TRUE(paused) << err.Text();
  EXPECT_EQ(ParseResponse(answer).body, "hello");
  EXPECT_NE(err.Text().find(line + "5ms\n"), std::string::npos) << err.Text();
  EXPECT_LT(err.Text().find(line + "5ms\n"), err.Text().find(line + "10ms\n"));
}

}  // namespace
}  // namespace scribbet::http::testing
