#include "backend/internal/server/server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace scribbet::server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Records the route variables of each request and answers 200 "api".
class APIDouble final : public http::Handler {
 public:
  http::Awaitable<> ServeHTTP(http::ResponseWriter& w,
                              http::Request& r) override {
    {
      std::lock_guard lock(mu);
      filenames.emplace_back(r.Var("filename"));
    }
    co_await w.Write("api");
  }
  std::mutex mu;
  std::vector<std::string> filenames;
};

int FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// One request on a fresh connection; the whole answer, or empty text when
// nothing listens.
std::string Exchange(int port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return {};
  asio::write(s, asio::buffer(request), ec);
  std::string out;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Start runs in the calling thread beside the listener task and the engine:
// requests reach the route handler with their variables, and a signal to
// the process ends Start without an error, after which nothing listens.
TEST(ServerTest, ServesUntilASignal) {
  char logPath[] = "/tmp/scribbet-server-log-XXXXXX";
  int fd = ::mkstemp(logPath);
  ASSERT_GE(fd, 0);
  logger::Logger log(fd);
  APIDouble api;
  int port = FreePort();
  auto srv = NewServer("127.0.0.1", port, api, log);
  auto done = std::async(std::launch::async, [&] { return srv->Start(); });

  std::string answer;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       answer.empty() && std::chrono::steady_clock::now() < deadline;) {
    answer = Exchange(
        port,
        "GET /api/notes/x.md HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    if (answer.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(answer.find("\r\n\r\napi"), std::string::npos) << answer;
  std::string redirect = Exchange(
      port,
      "GET /api/./x.md?v HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(redirect.find("301"), std::string::npos) << redirect;
  EXPECT_NE(redirect.find("Location: /api/x.md?v\r\n"), std::string::npos)
      << redirect;
  {
    std::lock_guard lock(api.mu);
    EXPECT_EQ(api.filenames, std::vector<std::string>{"notes/x.md"});
  }

  ::kill(::getpid(), SIGTERM);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"), "");

  std::string lines = ReadFile(logPath);
  ::close(fd);
  ::unlink(logPath);
  std::string listening =
      "Server listening on 127.0.0.1:" + std::to_string(port);
  size_t a = lines.find(listening), b = lines.find("Shutting down server..."),
         c = lines.find("Server stopped");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos &&
              c != std::string::npos && a < b && b < c)
      << lines;
}

}  // namespace
}  // namespace scribbet::server
