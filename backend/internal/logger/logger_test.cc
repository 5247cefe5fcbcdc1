#include "backend/internal/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace scribbet::logger {
namespace {

using namespace std::chrono_literals;

// Length of the time stamp at s[at] ("2025-03-14T09:26:53Z" or with
// "+05:30"), or 0 when there is none.
size_t StampAt(std::string_view s, size_t at) {
  // In a shape, d stands for one ASCII digit and any other character for itself. Only the form is
  // checked, so 9999-99-99T99:99:99Z would pass as a stamp too.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  auto fits = [&](std::string_view shape, size_t from) {
    // A shape that would run past the end of s does not fit, which keeps the indexing below in
    // range for a stamp cut short.
    if (from + shape.size() > s.size()) return false;
    for (size_t k = 0; k < shape.size(); ++k) {
      char c = s[from + k];
      if (shape[k] == 'd' ? !(c >= '0' && c <= '9') : c != shape[k])
        return false;
    }
    return true;
  };
  if (!fits(kShape, at)) return 0;
  size_t end = at + kShape.size();
  // The date and time take 19 characters, so a stamp has length 20 with Z and 25 with a numeric
  // offset. A date and time without either suffix is not a stamp.
  if (fits("Z", end)) return kShape.size() + 1;
  if (fits("+dd:dd", end) || fits("-dd:dd", end)) return kShape.size() + 6;
  return 0;
}

// The first time stamp in line, or "" when it has none.
std::string Stamp(std::string_view line) {
  // Tries each position in turn, since the stamp sits at a different column in the plain and the
  // coloured form.
  for (size_t at = 0; at < line.size(); ++at) {
    if (size_t n = StampAt(line, at)) return std::string(line.substr(at, n));
  }
  return "";
}

// The line with its first time stamp replaced by "TIME".
std::string WithoutStamp(const std::string& line) {
  for (size_t at = 0; at < line.size(); ++at) {
    if (size_t n = StampAt(line, at))
      return line.substr(0, at) + "TIME" + line.substr(at + n);
  }
  // A line without a stamp comes back unchanged, so a comparison with a text holding TIME then
  // fails and shows the line.
  return line;
}

// Reads from fd until it holds the given number of line feeds or the
// timeout passes.
std::string ReadLines(int fd, size_t lines,
                      std::chrono::milliseconds timeout = 10s) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The result can hold more than the lines asked for, because a read takes whatever is ready, and
  // fewer when the deadline passes or the read fails. The caller's comparison catches both.
  while (static_cast<size_t>(std::count(got.begin(), got.end(), '\n')) <
             lines &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    // Waiting in slices of 50 ms lets the loop look at the deadline again even when nothing
    // arrives.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Everything a descriptor holds until its writers are gone.
std::string ReadToEnd(int fd) {
  std::string got;
  char buf[65536];
  // On a pipe this blocks while any write end is open, including one held by this process, so
  // callers close theirs first.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  return got;
}

// Owns both ends of a pipe. A closed end is marked -1, so closing it early and again in the
// destructor does not close a descriptor number that has since been reused.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void CloseWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  int read() const { return fds[0]; }
  int write() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

// The wall clock's second as the logger reads it. (time() may read a
// coarser clock that lags it by a tick, so a stamp could fall just after
// both of its readings.)
time_t WallSecond() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

// Sets TZ for the life of the object.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    // The old value is copied at once, because the setenv below may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, in which case the destructor removes the variable rather
  // than setting it to an empty text.
  std::optional<std::string> old_;
};

// Redirects descriptor 2 into a pipe until Take.
class StderrCapture {
 public:
  StderrCapture() : saved_(::dup(2)) { ::dup2(pipe_.write(), 2); }
  ~StderrCapture() { Take(); }
  // Restoring descriptor 2 drops one write end of the pipe and CloseWrite drops the other; only
  // then can the read reach end of file. What is written to standard error meanwhile has to fit in
  // the pipe, as nothing drains it before this call. A second call, such as the destructor's,
  // returns an empty text.
  std::string Take() {
    if (saved_ < 0) return "";
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    pipe_.CloseWrite();
    return ReadToEnd(pipe_.read());
  }

 private:
  Pipe pipe_;
  int saved_;
};

// A pseudo-terminal in raw mode, so the bytes written reach the master as
// they are (no LF to CRLF).
struct Pty {
  Pty() {
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios t;
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  int master = -1, slave = -1;
};

// Returns what a fresh logger writes to a pipe for one message. The pipe is read only after the
// call returns, so the line must fit in the pipe's buffer.
std::string LogOnce(Level level, std::string_view message) {
  Pipe p;
  {
    Logger log(p.write());
    log.Log(level, message);
  }
  p.CloseWrite();
  return ReadToEnd(p.read());
}

TEST(LoggerTest, PlainLine) {
  ScopedZone zone("UTC");
  Pipe p;
  Logger log(p.write());
  time_t before = WallSecond();
  log.Infof("Server starting on %s:%d", "127.0.0.1", 8080);
  time_t after = WallSecond();
  log.Errorf("Error reading file %s: %v", "a.md",
             base::Error("open data/a.md: is a directory"));
  p.CloseWrite();
  std::string out = ReadToEnd(p.read());

  // The first line is cut off with its line feed, so the rest must equal the second line exactly
  // and an extra line would fail the test.
  std::string first = out.substr(0, out.find('\n') + 1);
  EXPECT_EQ(
      WithoutStamp(first),
      "time=\"TIME\" level=info msg=\"Server starting on 127.0.0.1:8080\"\n");
  EXPECT_EQ(WithoutStamp(out.substr(first.size())),
            "time=\"TIME\" level=error msg=\"Error reading file a.md: open "
            "data/a.md: is a "
            "directory\"\n");
  // The stamp is the time of the call, in UTC written with Z.
  std::vector<std::string> allowed;
  // The clock may pass a second boundary between the two readings, so the stamp of any second from
  // before to after is accepted.
  for (time_t t = before; t <= after; ++t) {
    char buf[32];
    std::tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    allowed.push_back(buf);
  }
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), Stamp(out)),
            allowed.end())
      << out;
}

// The warning calls: fixed text and formatted, dropped below the threshold.
TEST(LoggerTest, WarningCalls) {
  Pipe p;
  {
    Logger log(p.write());
    // The %s has to come out literally, because Warn takes fixed text and not a format.
    log.Warn("plain 100%s");
    log.Warnf("Request refused for host: %s", "evil.example");
    // Error is level 2 and warning is level 3, and a level passes only when it is at most the
    // threshold, so both calls below are dropped.
    log.SetLevel(Level::kError);
    log.Warn("dropped");
    log.Warnf("dropped %s", "too");
  }
  p.CloseWrite();
  std::string out = ReadToEnd(p.read());
  std::string first = out.substr(0, out.find('\n') + 1);
  EXPECT_EQ(WithoutStamp(first),
            "time=\"TIME\" level=warning msg=\"plain 100%s\"\n");
  EXPECT_EQ(WithoutStamp(out.substr(first.size())),
            "time=\"TIME\" level=warning msg=\"Request refused for host: "
            "evil.example\"\n");
}

// The sign in a POSIX TZ value counts westward: IST-5:30 lies 5 h 30 min east of UTC, which is
// 19800 seconds and is written +05:30.
TEST(LoggerTest, StampCarriesTheLocalOffset) {
  struct Case {
    const char* tz;
    long offset;
    std::string suffix;
  } cases[] = {
      {"IST-5:30", 19800, "+05:30"},
      {"NST+3:30", -12600, "-03:30"},
      {"UTC0", 0, "Z"},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.tz);
    time_t before = WallSecond();
    std::string out = LogOnce(Level::kInfo, "x");
    time_t after = WallSecond();
    bool found = false;
    // Adding the offset to the epoch seconds and formatting the sum as UTC gives the local wall
    // time without asking the zone code. With NST+3:30, 12:00:00 UTC becomes 08:30:00.
    for (time_t t = before + c.offset; t <= after + c.offset; ++t) {
      char buf[32];
      std::tm tm;
      gmtime_r(&t, &tm);
      strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
      found |= out == "time=\"" + std::string(buf) + c.suffix +
                          "\" level=info msg=x\n";
    }
    EXPECT_TRUE(found) << c.tz << ": " << out;
  }
}

// A message of one simple word stays bare, while spaces, quotes or escapes bring quotes around it.
// The accented letter passes unchanged, but the invalid byte ff and the no-break space U+00A0 are
// written as escapes.
TEST(LoggerTest, PlainMessagesAreQuotedOnOneLine) {
  EXPECT_EQ(
      WithoutStamp(LogOnce(Level::kInfo, "say \"hi\"\tto \\ caf\u00e9\n")),
      "time=\"TIME\" level=info msg=\"say \\\"hi\\\"\\tto \\\\ "
      "caf\u00e9\\n\"\n");
  EXPECT_EQ(WithoutStamp(LogOnce(Level::kError, "bad \xff\u00a0")),
            "time=\"TIME\" level=error msg=\"bad \\xff\\u00a0\"\n");
  EXPECT_EQ(WithoutStamp(LogOnce(Level::kInfo, "plain")),
            "time=\"TIME\" level=info msg=plain\n");
  // A fixed text is not a format.
  EXPECT_EQ(WithoutStamp(LogOnce(Level::kInfo, "100%d %s")),
            "time=\"TIME\" level=info msg=\"100%d %s\"\n");
}

TEST(LoggerTest, ThresholdAndLevels) {
  struct Case {
    Level level;
    std::string plain, coloured;
  } cases[] = {
      {Level::kPanic, "panic", "\x1b[31mPANI\x1b[0m["},
      {Level::kFatal, "fatal", "\x1b[31mFATA\x1b[0m["},
      {Level::kError, "error", "\x1b[31mERRO\x1b[0m["},
      {Level::kWarning, "warning", "\x1b[33mWARN\x1b[0m["},
      {Level::kInfo, "info", "\x1b[36mINFO\x1b[0m["},
      {Level::kDebug, "debug", "\x1b[37mDEBU\x1b[0m["},
      {Level::kTrace, "trace", "\x1b[37mTRAC\x1b[0m["},
  };
  Pipe p;
  Pty pty;
  Logger plain(p.write());
  Logger coloured(pty.slave);
  // Info is the default threshold: debug and trace are dropped.
  plain.Log(Level::kDebug, "dropped");
  plain.Log(Level::kTrace, "dropped");
  // The threshold is lowered to error and then raised to trace on the same logger, so a change
  // applies from the next call on.
  plain.SetLevel(Level::kError);
  plain.Info("dropped");
  plain.Infof("dropped %s", "too");
  plain.SetLevel(Level::kTrace);
  coloured.SetLevel(Level::kTrace);
  for (const auto& c : cases) {
    plain.Log(c.level, "m");
    coloured.Log(c.level, "m");
  }
  p.CloseWrite();
  std::string want;
  for (const auto& c : cases)
    want += "time=\"TIME\" level=" + c.plain + " msg=m\n";
  std::string got;
  std::string all = ReadToEnd(p.read());
  // Each line is cut out with its line feed and stripped separately, as WithoutStamp replaces only
  // the first stamp it finds.
  for (size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos;
       pos = nl + 1) {
    got += WithoutStamp(all.substr(pos, nl + 1 - pos));
  }
  EXPECT_EQ(got, want);

  want.clear();
  // The coloured form pads the message to 44 columns and adds one space: the single m is followed
  // by 43 blanks, then that space.
  for (const auto& c : cases)
    want += c.coloured + "TIME] m" + std::string(43, ' ') + " \n";
  got.clear();
  std::string tty = ReadLines(pty.master, std::size(cases));
  for (size_t pos = 0, nl; (nl = tty.find('\n', pos)) != std::string::npos;
       pos = nl + 1) {
    got += WithoutStamp(tty.substr(pos, nl + 1 - pos));
  }
  EXPECT_EQ(got, want);
}

TEST(LoggerTest, ColouredLineOnATerminal) {
  ScopedZone zone("CET-1");
  Pty pty;
  Logger log(pty.slave);
  log.Infof("Server starting on %s:%d", "127.0.0.1", 8080);
  std::string line = ReadLines(pty.master, 1);
  // The 87 bytes are 13 for the coloured INFO with its two escape sequences, 27 for the bracketed
  // stamp of 25, one space, the 33-byte message padded to 44, one more space and the line feed.
  ASSERT_EQ(line.size(), 87u) << line;
  EXPECT_EQ(WithoutStamp(line),
            "\x1b[36mINFO\x1b[0m[TIME] Server starting on 127.0.0.1:8080" +
                std::string(12, ' ') + "\n");
  // Skips the 19 characters of date and time, leaving the offset.
  EXPECT_EQ(Stamp(line).substr(19), "+01:00") << line;

  // No escaping; one trailing line feed removed, an inner one kept.
  log.Error("a\"b\\c\td\ne\n");
  // The inner line feed counts as well, so this one message ends at the second line feed. Its 9
  // bytes are padded with 35 blanks to 44.
  std::string err = ReadLines(pty.master, 2);
  EXPECT_EQ(WithoutStamp(err), "\x1b[31mERRO\x1b[0m[TIME] a\"b\\c\td\ne" +
                                   std::string(35, ' ') + " \n");
}

// The form is chosen at the first line and kept, whatever the descriptor
// later becomes.
TEST(LoggerTest, FormIsDecidedAtTheFirstLine) {
  Pty pty;
  Pipe p;
  // The logger gets a duplicate, so that its descriptor number can be pointed at another target
  // while the pipe and the terminal stay open.
  int fd = ::dup(p.write());
  Logger plainFirst(fd);
  plainFirst.Info("one");
  ::dup2(pty.slave, fd);
  plainFirst.Info("two");
  ::close(fd);
  EXPECT_EQ(WithoutStamp(ReadLines(pty.master, 1)),
            "time=\"TIME\" level=info msg=two\n");

  fd = ::dup(pty.slave);
  Logger colouredFirst(fd);
  colouredFirst.Info("one");
  ::dup2(p.write(), fd);
  colouredFirst.Info("two");
  ::close(fd);
  // The duplicates are gone by now, so this closes the last write end. The pipe holds the plain
  // line of the first logger, then the coloured line of the second.
  p.CloseWrite();
  std::string piped = ReadToEnd(p.read());
  EXPECT_EQ(WithoutStamp(piped.substr(0, piped.find('\n') + 1)),
            "time=\"TIME\" level=info msg=one\n");
  EXPECT_EQ(WithoutStamp(piped.substr(piped.find('\n') + 1)),
            "\x1b[36mINFO\x1b[0m[TIME] two" + std::string(41, ' ') + " \n");
}

TEST(LoggerTest, FailedWritesAreReportedAndDropped) {
  // The report names /dev/stdout whichever descriptor the logger was given.
  struct Case {
    std::string name;
    std::string report;  // one per line, empty for none
  } cases[] = {
      {"/dev/full",
       "Failed to write to log, write /dev/stdout: no space left on device\n"},
      {"closed pipe",
       "Failed to write to log, write /dev/stdout: broken pipe\n"},
      {"bad descriptor",
       "Failed to write to log, write /dev/stdout: bad file descriptor\n"},
      {"/dev/null", ""},
  };
  // As when the process starts with SIGPIPE ignored; the logger itself
  // leaves the disposition alone.
  struct sigaction ignore {
  }, old{};
  // Without this, writing to a pipe that has no reader would kill the test process instead of
  // failing with a broken pipe error.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  for (const auto& c : cases) {
    Pipe p;
    int fd = -1;
    if (c.name == "closed pipe") {
      p.CloseRead();
      // This descriptor still belongs to p, which closes it; only the opened device files are
      // closed by hand at the end of the loop.
      fd = p.write();
    } else if (c.name == "bad descriptor") {
      fd = 1 << 30;  // beyond any descriptor table
    } else {
      fd = ::open(c.name.c_str(), O_WRONLY | O_CLOEXEC);
    }
    std::string report;
    {
      StderrCapture capture;
      Logger log(fd);
      log.Info("first");
      log.Errorf("second %d", 2);
      report = capture.Take();
    }
    // Two lines are logged and each failure is reported anew, so the logger keeps trying after the
    // first one.
    EXPECT_EQ(report, c.report + c.report) << c.name;
    if (c.name == "/dev/full" || c.name == "/dev/null") ::close(fd);
  }
  struct sigaction now {};
  ::sigaction(SIGPIPE, &old, &now);
}

// A line far larger than the pipe goes out whole through partial writes on
// a non-blocking descriptor.
TEST(LoggerTest, LongLineSurvivesPartialWrites) {
  // With a capacity of 4096 bytes, the line of more than 300000 fills the pipe over 70 times, and
  // the non-blocking write end makes the logger meet a full pipe as an error instead of a wait.
  Pipe p;
  ::fcntl(p.write(), F_SETPIPE_SZ, 4096);
  ::fcntl(p.write(), F_SETFL, O_NONBLOCK);
  std::string message(300000, 'x');
  // The spaces force the quoted form.
  for (size_t i = 0; i < message.size(); i += 1000) message[i] = ' ';
  std::string got;
  // Reading needs its own thread, since the logger cannot finish the line until someone drains the
  // pipe.
  std::thread reader([&] {
    std::this_thread::sleep_for(10ms);  // let the pipe fill first
    got = ReadToEnd(p.read());
  });
  {
    StderrCapture capture;
    Logger log(p.write());
    log.Info(message);
    EXPECT_EQ(capture.Take(), "");
  }
  // The reader ends only at end of file, so the write end must be closed before the join, and got
  // may be read only after it.
  p.CloseWrite();
  reader.join();
  EXPECT_EQ(WithoutStamp(got),
            "time=\"TIME\" level=info msg=\"" + message + "\"\n");
}

// Whether fd has bytes to read now.
bool Readable(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 1;
}

// A thread that holds its lines writes them at its flush, at a line of a
// more urgent level, at another logger's line, past its buffer and at its
// end; always in the order they were made.
TEST(LoggerTest, HeldLines) {
  Pipe a, b;
  std::thread([&] {
    Logger::HoldLines();
    auto logA = std::make_unique<Logger>(a.write());
    Logger logB(b.write());
    // A logger's first line, which decides its form, goes out at once.
    logA->Info("first");
    logB.Info("first");
    EXPECT_NE(ReadLines(a.read(), 1).find("msg=first\n"), std::string::npos);
    EXPECT_NE(ReadLines(b.read(), 1).find("msg=first\n"), std::string::npos);
    logA->Info("one");
    logA->Infof("two %d", 2);
    EXPECT_FALSE(Readable(a.read()));
    Logger::FlushHeldLines();
    std::string got = ReadLines(a.read(), 2);
    EXPECT_EQ(WithoutStamp(got.substr(0, got.find('\n') + 1)),
              "time=\"TIME\" level=info msg=one\n");
    EXPECT_EQ(WithoutStamp(got.substr(got.find('\n') + 1)),
              "time=\"TIME\" level=info msg=\"two 2\"\n");

    logA->Info("three");
    logA->Error("four");  // goes out at once, after the line held
    got = ReadLines(a.read(), 2);
    EXPECT_NE(got.find("level=info msg=three\n"), std::string::npos) << got;
    EXPECT_LT(got.find("msg=three"), got.find("level=error msg=four\n"));

    logA->Info("five");
    logB.Info("six");  // another logger's line: the first one's go out
    EXPECT_NE(ReadLines(a.read(), 1).find("level=info msg=five\n"),
              std::string::npos);
    EXPECT_FALSE(Readable(b.read()));

    // A logger gone while its lines are held: they still go out.
    logA->Info("seven");
    logA.reset();
    Logger::FlushHeldLines();
    EXPECT_NE(ReadLines(a.read(), 1).find("msg=seven\n"), std::string::npos);
    EXPECT_NE(ReadLines(b.read(), 1).find("msg=six\n"), std::string::npos);

    // More than the buffer takes goes out before the flush.
    const std::string line(1000, 'x');
    for (int i = 0; i < 40; ++i) logB.Info(line);
    const std::string early = ReadLines(b.read(), 40, 200ms);
    const auto lines = std::count(early.begin(), early.end(), '\n');
    EXPECT_GE(lines, 15);
    EXPECT_LT(lines, 40);
    logB.Info("last");  // held as the thread ends
  }).join();
  b.CloseWrite();
  const std::string rest = ReadToEnd(b.read());
  ASSERT_GE(rest.size(), 9u);
  EXPECT_EQ(rest.substr(rest.size() - 9), "msg=last\n");
}

TEST(LoggerTest, ConcurrentLinesNeverMix) {
  char path[] = "/tmp/logger_test_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  constexpr int kThreads = 8, kLines = 2000;
  {
    Logger log(fd);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        // Half the threads hold their lines, flushing now and then.
        if (t % 2 == 1) Logger::HoldLines();
        // Lines of different lengths, so a torn write would show.
        std::string pad(static_cast<size_t>(t) * 37,
                        'a' + static_cast<char>(t));
        for (int i = 0; i < kLines; ++i) {
          log.Infof("thread %d line %d %s", t, i, pad);
          if (i % 7 == 0) Logger::FlushHeldLines();
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  ::lseek(fd, 0, SEEK_SET);
  std::string all = ReadToEnd(fd);
  ::close(fd);

  std::map<int, int> next;
  size_t count = 0;
  for (size_t pos = 0, nl; (nl = all.find('\n', pos)) != std::string::npos;
       pos = nl + 1) {
    std::string l = WithoutStamp(all.substr(pos, nl - pos));
    const std::string start = "time=\"TIME\" level=info msg=\"thread ";
    ASSERT_EQ(l.substr(0, start.size()), start) << l;
    int t = -1, i = -1, used = 0;
    ASSERT_EQ(
        std::sscanf(l.c_str() + start.size(), "%d line %d %n", &t, &i, &used),
        2)
        << l;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    std::string pad(static_cast<size_t>(t) * 37, 'a' + static_cast<char>(t));
    ASSERT_EQ(l.substr(start.size() + static_cast<size_t>(used)), pad + "\"")
        << l;
    ASSERT_EQ(i, next[t]++) << "thread " << t;
    ++count;
  }
  EXPECT_EQ(count, size_t{kThreads} * kLines);
  EXPECT_EQ(all.back(), '\n');
}

}  // namespace
}  // namespace scribbet::logger
