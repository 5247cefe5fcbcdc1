#include "backend/internal/server/server.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/internal/auth/password.h"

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

// A log in a scratch file, read back whole.
class LogFile {
 public:
  LogFile() : fd_(::mkstemp(path_)), log_(fd_) {}
  ~LogFile() {
    ::close(fd_);
    ::unlink(path_);
  }
  logger::Logger& log() { return log_; }
  std::string Text() const { return ReadFile(path_); }

 private:
  char path_[64] = "/tmp/scribbet-server-log-XXXXXX";
  int fd_;
  logger::Logger log_;
};

// Runs Start on its own thread with a quit of the test's own: Listening
// gives the port once Start waits for the quit, Quit ends it.
class Started {
 public:
  explicit Started(Server& srv)
      : done_(std::async(std::launch::async, [this, &srv] {
          return srv.Start([this, &srv] {
            listening_.set_value(srv.Port());
            quit_.get_future().wait();
          });
        })) {}
  // A test that did not quit has failed already; what Start returns then
  // adds nothing.
  ~Started() {
    if (!quitted_) static_cast<void>(Quit());
  }
  // The port listened on (0 when listening failed); -1 when Start did not
  // get as far as waiting.
  int Listening() {
    auto f = listening_.get_future();
    return f.wait_for(10s) == std::future_status::ready ? f.get() : -1;
  }
  base::Error Quit() {
    quitted_ = true;
    quit_.set_value();
    if (done_.wait_for(10s) != std::future_status::ready) {
      return base::Error("Start did not return");
    }
    return done_.get();
  }

 private:
  std::promise<int> listening_;
  std::promise<void> quit_;
  bool quitted_ = false;
  std::future<base::Error> done_;
};

// Start listens before it waits for the quit, serves beside it through the
// listener task and the engine (requests reach the route handler with their
// variables), and once told to quit ends without an error, after which
// nothing listens.
TEST(ServerTest, ServesUntilToldToQuit) {
  LogFile file;
  APIDouble api;
  auto srv = NewServer("127.0.0.1", 0, api, file.log());
  Started started(*srv);
  const int port = started.Listening();
  ASSERT_GT(port, 0);

  std::string answer = Exchange(
      port,
      "GET /api/notes/x.md HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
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

  EXPECT_FALSE(started.Quit());
  EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"), "");
  std::string lines = file.Text();
  size_t a = lines.find("Server listening on 127.0.0.1:0"),
         b = lines.find("Shutting down server..."),
         c = lines.find("Server stopped");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos &&
              c != std::string::npos && a < b && b < c)
      << lines;
}

// A port that is taken: the failure is logged after the listening line,
// Start still waits for the quit, and then stops cleanly.
TEST(ServerTest, ListenFailureWaitsForTheQuit) {
  asio::io_context io;
  tcp::acceptor taken(io,
                      tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = taken.local_endpoint().port();
  LogFile file;
  APIDouble api;
  auto srv = NewServer("127.0.0.1", port, api, file.log());
  Started started(*srv);
  EXPECT_EQ(started.Listening(), 0);
  EXPECT_FALSE(started.Quit());
  std::string lines = file.Text();
  const std::string listening =
      "Server listening on 127.0.0.1:" + std::to_string(port);
  size_t a = lines.find(listening),
         b = lines.find(
             "Server error: listen tcp 127.0.0.1:" + std::to_string(port) +
             ": bind: address already in use"),
         c = lines.find("Server stopped");
  EXPECT_TRUE(a != std::string::npos && b != std::string::npos &&
              c != std::string::npos && a < b && b < c)
      << lines;
}

// With a password: clients signing in, using their sessions, guessing and
// making tokens all at once, from several threads, each seeing only its
// own answers (the sessions, the back-off and the tokens are shared).
TEST(ServerTest, SignInUnderConcurrentClients) {
  char dir[] = "/tmp/scribbet-server-auth-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string pw = std::string(dir) + "/pw";
  {
    auto hash = auth::HashPassword("correct horse");
    ASSERT_TRUE(hash.Ok());
    std::ofstream(pw) << auth::PasswordFileText(*hash);
  }
  auto settings = auth::ParseSettings(pw, "", "127.0.0.1");
  ASSERT_TRUE(settings.Ok());
  LogFile file;
  auto access = auth::Access::New(std::move(*settings), dir, file.log());
  ASSERT_TRUE(access.Ok()) << access.Err().Message();
  APIDouble api;
  auto srv = NewServer("127.0.0.1", 0, api, file.log());
  srv->Guard(**access);
  Started started(*srv);
  const int port = started.Listening();
  ASSERT_GT(port, 0);

  auto post = [&](const std::string& path, const std::string& from,
                  const std::string& body, const std::string& extra = "") {
    return Exchange(port, "POST " + path +
                              " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                              "X-Forwarded-For: " + from + "\r\n" + extra +
                              "Content-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  std::atomic<int> served{0}, refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&, i] {
      std::string in = post("/auth/sign-in", "192.0.2." + std::to_string(i + 1),
                            "password=correct+horse");
      size_t at = in.find("Set-Cookie: ");
      if (at == std::string::npos) return;
      std::string cookie = in.substr(at + 12, in.find(';', at) - at - 12);
      for (int k = 0; k < 20; ++k) {
        std::string a = Exchange(
            port, "GET /api/x.md HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                  "Cookie: " + cookie + "\r\n\r\n");
        if (a.find("\r\n\r\napi") != std::string::npos) ++served;
      }
      std::string made = post("/auth/tokens", "192.0.2." + std::to_string(i + 1),
                              "name=t" + std::to_string(i),
                              "Cookie: " + cookie + "\r\n");
      if (made.find("201 Created") != std::string::npos) ++served;
    });
  }
  clients.emplace_back([&] {
    for (int k = 0; k < 20; ++k) {
      std::string a = post("/auth/sign-in", "198.51.100.7", "password=guess");
      if (a.find(" 401 ") != std::string::npos ||
          a.find(" 429 ") != std::string::npos)
        ++refused;
    }
  });
  for (auto& t : clients) t.join();
  EXPECT_EQ(served.load(), 3 * 21);
  EXPECT_EQ(refused.load(), 20);
  EXPECT_EQ((*access)->tokens().List().size(), 3u);
  EXPECT_FALSE(started.Quit());
  std::string lines = file.Text();
  EXPECT_NE(lines.find("Sign-in failed for 198.51.100.7"), std::string::npos)
      << lines;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace scribbet::server
