// The log lines of the built binary as its stdout finds them: a file, a
// terminal, a full device, a closed descriptor and a pipe nobody reads.
// `scribbet --help` logs its start-up line and exits, which is all most of
// these tests need; one serves requests with its stdout on a full device.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "backend/testing/support.h"

namespace scribbet::integration {
namespace {

constexpr std::string_view kStampShape = "dddd-dd-ddTdd:dd:dd";

// Length of the time stamp at s[at], or 0 when there is none there.
size_t StampAt(std::string_view s, size_t at) {
  auto fits = [&](std::string_view shape, size_t from) {
    if (from + shape.size() > s.size()) return false;
    for (size_t k = 0; k < shape.size(); ++k) {
      char c = s[from + k];
      if (shape[k] == 'd' ? !(c >= '0' && c <= '9') : c != shape[k]) {
        return false;
      }
    }
    return true;
  };
  if (!fits(kStampShape, at)) return 0;
  size_t end = at + kStampShape.size();
  if (fits("Z", end)) return kStampShape.size() + 1;
  if (fits("+dd:dd", end) || fits("-dd:dd", end)) {
    return kStampShape.size() + 6;
  }
  return 0;
}

// The first line of out, its time stamp taken out into *stamp and replaced
// by "TIME".
std::string FirstLine(const std::string& out, std::string* stamp) {
  std::string line = out.substr(0, out.find('\n') + 1);
  for (size_t at = 0; at < line.size(); ++at) {
    if (size_t n = StampAt(line, at)) {
      *stamp = line.substr(at, n);
      return line.substr(0, at) + "TIME" + line.substr(at + n);
    }
  }
  return line;
}

TEST(LoggerBinaryTest, PlainFormWithTheLocalZone) {
  ::unsetenv("TZ");  // the child's TZ comes from each case alone
  struct Case {
    std::string tz;
    std::string offset;
  } cases[] = {
      {"UTC", "Z"},
      {"IST-5:30", "+05:30"},
      {"Asia/Kolkata", "+05:30"},
      {"America/St_Johns", ""},  // -03:30 or -02:30: a half-hour zone west
  };
  for (const auto& c : cases) {
    if (c.tz.find('/') != std::string::npos &&
        ::access(("/usr/share/zoneinfo/" + c.tz).c_str(), R_OK) != 0) {
      continue;  // no tzdata for this zone on the machine
    }
    SpawnOptions opts;
    opts.env = {"TZ=" + c.tz};
    RunResult r = RunBinary({"--help"}, opts);
    EXPECT_EQ(r.status, 0) << c.tz;
    std::string stamp;
    EXPECT_EQ(FirstLine(r.out, &stamp),
              "time=\"TIME\" level=info msg=\"Starting scribbet server\"\n")
        << c.tz << ": " << r.out;
    if (c.offset.empty()) {
      EXPECT_TRUE(stamp.ends_with("-03:30") || stamp.ends_with("-02:30"))
          << c.tz << ": " << stamp;
    } else {
      EXPECT_TRUE(stamp.ends_with(c.offset)) << c.tz << ": " << stamp;
    }
    EXPECT_EQ(r.err, "") << c.tz;
  }
}

TEST(LoggerBinaryTest, ColouredFormOnATerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw;
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);  // the bytes as written, no CRLF
  ::tcsetattr(slave, TCSANOW, &raw);

  SpawnOptions opts;
  opts.stdoutFd = slave;
  RunResult r = RunBinary({"--help"}, opts);
  EXPECT_EQ(r.status, 0);

  std::string out;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (out.find('\n') == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{master, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  ::close(slave);
  std::string stamp;
  // 24 characters filled to 44, then the separating space.
  EXPECT_EQ(FirstLine(out, &stamp),
            "\x1b[36mINFO\x1b[0m[TIME] Starting scribbet server" +
                std::string(21, ' ') + "\n")
      << out;
}

TEST(LoggerBinaryTest, FailingStdout) {
  // A full device: each line is reported on stderr and dropped.
  {
    SpawnOptions opts;
    opts.stdoutFd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(opts.stdoutFd, 0);
    RunResult r = RunBinary({"--help"}, opts);
    ::close(opts.stdoutFd);
    EXPECT_TRUE(
        r.err.starts_with("Failed to write to log, write /dev/stdout: "
                          "no space left on device\n"))
        << r.err;
  }
  // Closed at start: the lines vanish with no report.
  {
    SpawnOptions opts;
    opts.closeStdout = true;
    RunResult r = RunBinary({"--help"}, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
  // A pipe whose reader has gone: SIGPIPE ends the process at the first
  // line, unless it was ignored at start; then the write fails and is
  // reported.
  for (bool ignore : {false, true}) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ::close(p[0]);
    SpawnOptions opts;
    opts.stdoutFd = p[1];
    opts.ignoreSigpipe = ignore;
    RunResult r = RunBinary({"--help"}, opts);
    ::close(p[1]);
    if (ignore) {
      EXPECT_TRUE(r.err.starts_with(
          "Failed to write to log, write /dev/stdout: broken pipe\n"))
          << r.err;
    } else {
      EXPECT_EQ(r.status, 128 + SIGPIPE);
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(LoggerBinaryTest, FullStdoutWhileServing) {
  // Each line a request logs is written, or reported, before the request
  // is acted on: four requests that arrive in one piece (served in one turn
  // of an event loop) give one report for each of their five lines by the
  // time their answers are in.
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "data").c_str(), 0755), 0);
  WriteFile(dir / "data/a.md", "hello\n");
  const int port = FreePort();
  SpawnOptions opts;
  opts.stdoutFd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(opts.stdoutFd, 0);
  Process p = Process::Start(
      {"--data-dir", dir / "data", "--port", std::to_string(port)}, opts);
  ::close(opts.stdoutFd);
  ASSERT_TRUE(WaitForPort(port)) << p.Stderr();
  const std::string report =
      "Failed to write to log, write /dev/stdout: no space left on device\n";
  const size_t before = Count(p.Stderr(), report);

  Conn c(port);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string get = "GET /api/a.md HTTP/1.1\r\n" + host + "\r\n";
  ASSERT_TRUE(c.Send(get + get + get + "GET /api/missing.md HTTP/1.1\r\n" +
                     host + "\r\n"));
  for (int status : {200, 200, 200, 404}) {
    EXPECT_EQ(ParseResponse(c.ReadResponse()).status, status);
  }
  // Three and one received lines, and the missing file's error line.
  EXPECT_EQ(Count(p.Stderr(), report), before + 5) << p.Stderr();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

}  // namespace
}  // namespace scribbet::integration
