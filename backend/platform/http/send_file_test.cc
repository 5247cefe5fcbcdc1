// Files and snapshots sent over real loopback sockets: framing, HEAD, files
// shorter than promised, and clients gone before the end.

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
#include "backend/platform/http/snapshot.h"

namespace scribbet::http::testing {
namespace {

constexpr size_t kSnapshotBytes = FileSnapshot::kMaxBytes;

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
  int before = events_.sendFileErrors.Get();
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
  EXPECT_TRUE(events_.sendFileErrors.WaitFor(before + 10, 20s))
      << events_.sendFileErrors.Get() - before;
  // Each says what befell the send: the peer closed, or reset.
  for (const base::Error& err : events_.sendErrors.All()) {
    if (err.Is(base::ErrorKind::kBrokenPipe)) {
      EXPECT_EQ(err.Message(), "write: broken pipe");
    } else {
      EXPECT_TRUE(err.Is(base::ErrorKind::kReset)) << err.Message();
      EXPECT_EQ(err.Message(), "write: connection reset by peer");
    }
  }
  EXPECT_EQ(Get("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
}

TEST_F(EngineTest, SendSnapshot) {
  Start();
  integration::TempDir dir;
  std::string content;
  for (int i = 0; i < 300000; ++i)
    content.push_back(static_cast<char>('a' + i % 23));
  integration::WriteFile(dir / "data.bin", content);
  integration::WriteFile(dir / "max.bin", std::string(kSnapshotBytes, 'm'));
  const std::string file = dir / "data.bin";
  // With and without a length, then HEAD, which drops the snapshot unsent:
  // each next answer on the connection comes out whole. The snapshots of
  // one connection take its thread's pipe, not a new one each.
  Conn c(port());
  std::vector<std::optional<std::string>> pipes;
  for (const char* cl : {"1", "0", "1"}) {
    SCOPED_TRACE(cl);
    ASSERT_TRUE(c.Send("GET /snapshot?" + file + "," + cl +
                       ",0 HTTP/1.1\r\nHost: x\r\n\r\n"));
    Response r = ParseResponse(c.ReadResponse());
    EXPECT_EQ(r.chunked, *cl == '0');
    EXPECT_TRUE(r.body == content) << r.body.size();
    pipes.push_back(r.Header("X-Pipe"));
  }
  ASSERT_TRUE(pipes[0].has_value());
  EXPECT_EQ(pipes[1], pipes[0]);
  EXPECT_EQ(pipes[2], pipes[0]);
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
  int before = events_.sendFileErrors.Get();
  for (int i = 0; i < 4; ++i) {
    Conn g(port());
    ASSERT_TRUE(
        g.Send("GET /snapshot?" + file + ",1,100 HTTP/1.1\r\nHost: x\r\n\r\n"));
    linger l{1, 0};
    ::setsockopt(g.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  EXPECT_TRUE(events_.sendFileErrors.WaitFor(before + 4, 20s))
      << events_.sendFileErrors.Get() - before;
  EXPECT_EQ(Get("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
}

}  // namespace
}  // namespace scribbet::http::testing
