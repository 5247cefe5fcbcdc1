#include "backend/internal/logger/logger.h"

#include <pthread.h>
#include <termios.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "backend/internal/logger/escape.h"
#include "backend/internal/logger/format.h"
#include "backend/internal/logger/line.h"
#include "backend/platform/base/fd.h"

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

constexpr size_t kLevelSlots = 8;  // the seven levels and "unknown"

size_t Slot(Level level) {
  auto i = static_cast<size_t>(level);
  return i < kLevelSlots - 1 ? i : kLevelSlots - 1;
}

// What each thread keeps between its lines: the line buffer, the buffer
// for a message formatted apart, and per level the start of a line up to
// the message ("time=\"...\" level=info msg=" or
// "\x1b[36mINFO\x1b[0m[...] ") for one second of one Logger. Local time is
// worked out once per second, so a change of zone offset shows from the
// next second on, and a line is mostly two copies.
// Per thread by design: one Emit uses it from start to end of a synchronous
// call on one thread (a line is written before Emit returns, and nothing
// is kept pointing into it), so it needs no lock and nothing in it moves
// between threads. Prefixes are tied to a Logger by its id, never by a
// pointer, so a Logger that is gone leaves only text that no id matches.
struct ThreadState {
  LineBuffer line;
  std::string message;

  uint64_t owner = 0;  // Logger::State::id of the prefixes; 0 for none
  time_t sec = 0;
  bool stampValid = false;
  std::string stamp;
  std::array<bool, kLevelSlots> prefixValid{};
  std::array<std::string, kLevelSlots> prefix;
};
thread_local ThreadState local;

std::atomic<uint64_t> nextLoggerId{1};

char* Copy(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// The wall clock's second now.
time_t NowSecond() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

// Writes the whole line; a descriptor set non-blocking by someone else is
// waited for rather than given up on, so that no line is lost to EAGAIN.
base::Error WriteLineTo(int fd, std::string_view line) {
  return base::WriteAll(fd, line, base::WhenFull::kWait);
}

void ReportFailure(const base::Error& err) {
  std::string report = "Failed to write to log, write /dev/stdout: ";
  report += err.Message();
  report += '\n';
  (void)WriteLineTo(2, report);  // nowhere left to report to
}

}  // namespace

namespace {

// The lock is held only for one write(2), so a thread that finds it taken
// does better to spin a moment than to sleep in the kernel and be woken:
// glibc's adaptive mutex does that. Meets the Lockable requirements.
class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&m_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  void lock() { pthread_mutex_lock(&m_); }
  void unlock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t m_;
};

}  // namespace

struct Logger::State : std::enable_shared_from_this<Logger::State> {
  explicit State(int f) : fd(f), id(nextLoggerId.fetch_add(1)) {}

  enum Form : int { kUndecided, kPlain, kColoured };

  Form DecidedForm() const {
    return static_cast<Form>(form.load(std::memory_order_acquire));
  }
  // Writes one line of message.
  void Emit(Level level, std::string_view message);

  // Reserves the thread's line buffer for the prefix of a line of form f,
  // level slot and second sec plus messageMax bytes, writes the prefix and
  // returns its end.
  char* StartLine(Form f, size_t slot, time_t sec, size_t messageMax);
  // Writes the first n bytes of the thread's line buffer. Needs mu.
  void WriteLine(size_t n);

  const int fd;
  const uint64_t id;  // tells this Logger's cached prefixes from others'

  // Decided at the first line, under mu, then fixed and read without it.
  std::atomic<int> form{kUndecided};
  // Held for the terminal test and for every write, so that lines never
  // mix and come out in the order their calls take it.
  AdaptiveMutex mu;
};

char* Logger::State::StartLine(Form f, size_t slot, time_t sec,
                               size_t messageMax) {
  ThreadState& t = local;
  if (t.owner != id || t.sec != sec) {
    t.owner = id;
    t.sec = sec;
    t.stampValid = false;
    t.prefixValid.fill(false);
  }
  if (!t.prefixValid[slot]) {
    if (!t.stampValid) {
      std::tm tm{};
      if (localtime_r(&sec, &tm) == nullptr) {
        // Out of the platform's range: show UTC rather than nothing.
        gmtime_r(&sec, &tm);
        tm.tm_gmtoff = 0;
      }
      t.stamp.clear();
      AppendTimestamp(t.stamp, tm);
      t.stampValid = true;
    }
    // A Logger's form never changes once decided, so the cache need not
    // know it.
    auto level = static_cast<Level>(slot);
    std::string& pre = t.prefix[slot];
    pre.clear();
    if (f == kColoured) {
      pre.append("\x1b[")
          .append(std::to_string(LevelColour(level)))
          .append("m")
          .append(LevelText(level))
          .append("\x1b[0m[")
          .append(t.stamp)
          .append("] ");
    } else {
      pre.append("time=\"")
          .append(t.stamp)
          .append("\" level=")
          .append(LevelName(level))
          .append(" msg=");
    }
    t.prefixValid[slot] = true;
  }
  const std::string& pre = t.prefix[slot];
  return Copy(t.line.Reserve(pre.size() + messageMax + 2), pre);
}

void Logger::State::WriteLine(size_t n) {
  if (base::Error err = WriteLineTo(fd, {local.line.data(), n}))
    ReportFailure(err);
}

namespace {

// A thread's held lines (Logger::HoldLines), all of one Logger.
struct Held {
  // Past this many bytes the lines go out before the turn ends.
  static constexpr size_t kMaxBytes = 16 * 1024;

  bool on = false;
  std::shared_ptr<Logger::State> state;  // whose lines bytes holds
  std::string bytes;

  void Flush();
  ~Held() { Flush(); }
};
thread_local Held held;

}  // namespace

void Held::Flush() {
  if (bytes.empty()) return;
  {
    std::lock_guard lock(state->mu);
    if (base::Error err = WriteLineTo(state->fd, bytes)) ReportFailure(err);
  }
  bytes.clear();
  if (bytes.capacity() > 4 * kMaxBytes) std::string().swap(bytes);
  state.reset();
}

void Logger::HoldLines() { held.on = true; }

void Logger::FlushHeldLines() { held.Flush(); }

void Logger::State::Emit(Level level, std::string_view message) {
  // The time of the call, before waiting for the lock.
  time_t sec = NowSecond();
  size_t slot = Slot(level);
  auto format = [&](Form f) {
    const size_t max =
        f == kColoured ? PaddedMax(message.size()) : ValueMax(message.size());
    char* p = StartLine(f, slot, sec, max);
    if (f == kColoured) {
      p = WritePadded(p, message);
      *p++ = ' ';
    } else {
      p = WriteValue(p, message);
    }
    *p++ = '\n';
    return static_cast<size_t>(p - local.line.data());
  };

  Form f = DecidedForm();
  if (f == kUndecided) {
    // The first line: the terminal test, formatting and writing under the
    // lock, so that exactly one test runs.
    std::lock_guard lock(mu);
    f = static_cast<Form>(form.load(std::memory_order_relaxed));
    if (f == kUndecided) {
      termios attrs;
      f = tcgetattr(fd, &attrs) == 0 ? kColoured : kPlain;
      form.store(f, std::memory_order_release);
    }
    WriteLine(format(f));
  } else if (held.on) {
    size_t n = format(f);
    if (held.state.get() != this) {
      held.Flush();
      held.state = shared_from_this();
    }
    held.bytes.append(local.line.data(), n);
    if (level < Level::kInfo || held.bytes.size() >= Held::kMaxBytes)
      held.Flush();
  } else {
    // The form is fixed: format in this thread's buffer, then hold the
    // lock only for the write.
    size_t n = format(f);
    std::lock_guard lock(mu);
    WriteLine(n);
  }
  local.line.Recycle();
}

Logger::Logger(int fd) : state_(std::make_shared<State>(fd)) {}
Logger::~Logger() = default;

void Logger::Log(Level level, std::string_view text) {
  if (!Enabled(level)) return;
  state_->Emit(level, text);
}

void Logger::Logf(Level level, std::string_view format,
                  std::initializer_list<Arg> args) {
  if (!Enabled(level)) return;
  std::string& message = local.message;
  message.clear();
  AppendFormatted(message, format, args);
  state_->Emit(level, message);
  message.clear();
  if (message.capacity() > 64 * 1024) std::string().swap(message);
}

std::unique_ptr<Logger> NewLogger() { return std::make_unique<Logger>(1); }

}  // namespace scribbet::logger
