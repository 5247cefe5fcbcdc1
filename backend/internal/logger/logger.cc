#include "backend/internal/logger/logger.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

#include "backend/internal/logger/format.h"

namespace scribbet::logger {
namespace {

// A line buffer that, unlike std::string, does not zero what it grows into.
// Its bytes are scratch: Reserve keeps none of them.
class LineBuffer {
 public:
  char* Reserve(size_t n) {
    if (n > capacity_) {
      capacity_ = std::max(n, kMinCapacity);
      data_.reset(new char[capacity_]);
    }
    return data_.get();
  }
  char* data() { return data_.get(); }
  // Gives back the memory of a buffer that grew past kKeepCapacity for one
  // huge line, rather than keep it for the life of the thread.
  void Recycle() {
    if (capacity_ > kKeepCapacity) {
      data_.reset();
      capacity_ = 0;
    }
  }

 private:
  static constexpr size_t kMinCapacity = 512;
  static constexpr size_t kKeepCapacity = 64 * 1024;
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
};

// Each thread's pool of buffers: one for the message of a formatted call and
// one for the line.
struct Buffers {
  std::string message;
  LineBuffer line;
};
thread_local Buffers buffers;

void Recycle(std::string& s) {
  s.clear();
  if (s.capacity() > 64 * 1024) std::string().swap(s);
}

char* Copy(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

constexpr size_t kLevelSlots = 8;  // the seven levels and "unknown"

size_t Slot(Level level) {
  auto i = static_cast<size_t>(level);
  return i < kLevelSlots - 1 ? i : kLevelSlots - 1;
}

// Writes the whole of s to fd: continues after partial writes, retries
// EINTR and waits out EAGAIN on a non-blocking descriptor. Returns 0, or
// the errno of the failure (-1 when write made no progress without one).
int WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w > 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (w == 0) return -1;
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      pollfd pfd{fd, POLLOUT, 0};
      if (::poll(&pfd, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return err;
  }
  return 0;
}

void ReportFailure(int err) {
  std::string report = "Failed to write to log, write /dev/stdout: ";
  report += err < 0 ? "unexpected EOF" : base::ErrnoDescription(err);
  report += '\n';
  (void)WriteAll(2, report.data(), report.size());  // nowhere left to report to
}

}  // namespace

struct Logger::State {
  explicit State(int f) : fd(f) {}

  // Formats and writes one line.
  void Emit(Level level, std::string_view message);
  // The text of a line of this level before the message, for second sec.
  // Needs mu and a decided form.
  const std::string& Prefix(size_t slot, time_t sec);
  // Sets stamp to the time stamp of second sec. Needs mu.
  void RefreshStamp(time_t sec);

  const int fd;

  std::mutex mu;
  // Guarded by mu. The form is decided at the first line and then fixed.
  enum class Form { kUndecided, kPlain, kColoured } form = Form::kUndecided;
  // Guarded by mu. The time stamp of second stampSec: local time is worked
  // out once per second, so a change of zone offset shows from the next
  // second on.
  time_t stampSec = 0;
  bool stampValid = false;
  std::string stamp;
  // Guarded by mu. Per level, the start of a line up to the message for
  // second sec: "time=\"...\" level=info msg=" or
  // "\x1b[36mINFO\x1b[0m[...] ", so that a line is mostly two copies.
  struct CachedPrefix {
    time_t sec = 0;
    bool valid = false;
    std::string text;
  };
  std::array<CachedPrefix, kLevelSlots> prefixes;
};

void Logger::State::RefreshStamp(time_t sec) {
  if (stampValid && sec == stampSec) return;
  std::tm local{};
  if (localtime_r(&sec, &local) == nullptr) {
    // Out of the platform's range: show UTC rather than nothing.
    gmtime_r(&sec, &local);
    local.tm_gmtoff = 0;
  }
  stamp.clear();
  AppendTimestamp(stamp, local);
  stampSec = sec;
  stampValid = true;
}

const std::string& Logger::State::Prefix(size_t slot, time_t sec) {
  CachedPrefix& c = prefixes[slot];
  if (c.valid && c.sec == sec) return c.text;
  RefreshStamp(sec);
  auto level = static_cast<Level>(slot);
  c.text.clear();
  if (form == Form::kColoured) {
    c.text.append("\x1b[")
        .append(std::to_string(LevelColour(level)))
        .append("m")
        .append(LevelText(level))
        .append("\x1b[0m[")
        .append(stamp)
        .append("] ");
  } else {
    c.text.append("time=\"")
        .append(stamp)
        .append("\" level=")
        .append(LevelName(level))
        .append(" msg=");
  }
  c.sec = sec;
  c.valid = true;
  return c.text;
}

void Logger::State::Emit(Level level, std::string_view message) {
  // The time of the call, before waiting for the lock.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);

  LineBuffer& line = buffers.line;
  size_t slot = Slot(level);
  {
    std::lock_guard lock(mu);
    if (form == Form::kUndecided) {
      termios attrs;
      form = tcgetattr(fd, &attrs) == 0 ? Form::kColoured : Form::kPlain;
    }
    const std::string& prefix = Prefix(slot, now.tv_sec);
    // Sized for the longest line the message can make, then written by
    // pointer.
    char* p = line.Reserve(prefix.size() + ValueMax(message.size()) + 2);
    p = Copy(p, prefix);
    if (form == Form::kColoured) {
      p = WritePadded(p, message);
      *p++ = ' ';
    } else {
      p = WriteValue(p, message);
    }
    *p++ = '\n';
    size_t size = static_cast<size_t>(p - line.data());
    if (int err = WriteAll(fd, line.data(), size)) ReportFailure(err);
  }
  line.Recycle();
}

Logger::Logger(int fd) : state_(std::make_unique<State>(fd)) {}
Logger::~Logger() = default;

void Logger::Log(Level level, std::string_view text) {
  if (!Enabled(level)) return;
  state_->Emit(level, text);
}

void Logger::Logf(Level level, std::string_view format,
                  std::initializer_list<Arg> args) {
  if (!Enabled(level)) return;
  std::string& message = buffers.message;
  message.clear();
  AppendFormatted(message, format, args);
  state_->Emit(level, message);
  Recycle(message);
}

std::unique_ptr<Logger> NewLogger() { return std::make_unique<Logger>(1); }

}  // namespace scribbet::logger
