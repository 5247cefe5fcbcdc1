// The cost of one log line: the plain-form line of "GET request for file: %s"
// written to /dev/null by the Logger, beside a bare loop of write(2) calls of
// the same bytes. Compare items_per_second of a Logger benchmark with the
// bare loop at the same thread count; the logger aims at 70% or more.
//
//   logger_bench [--benchmark_filter=...]
//
// With 8 threads the Logger's one lock serialises every line, so BareWrite
// with 8 threads (unserialised) bounds what any locking logger can reach;
// LockedWrite (the same write under one mutex) is the fair floor for it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "backend/internal/logger/logger.h"

namespace {

using scribbet::logger::Logger;

constexpr const char* kFile = "notes/plan.md";

int DevNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// One Logger shared by every thread, as in the server.
Logger& SharedLogger() {
  static Logger log(DevNull());
  return log;
}

// The bytes the Logger writes for the benchmarked call, caught once from a
// pipe.
const std::string& LoggedLine() {
  static const std::string line = [] {
    int p[2];
    if (::pipe(p) != 0) return std::string();
    {
      Logger log(p[1]);
      log.Infof("GET request for file: %s", kFile);
    }
    ::close(p[1]);
    char buf[512];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    ::close(p[0]);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }();
  return line;
}

void Logged(benchmark::State& state) {
  Logger& log = SharedLogger();
  for (auto _ : state) log.Infof("GET request for file: %s", kFile);
  state.SetItemsProcessed(state.iterations());
}

void BareWrite(benchmark::State& state) {
  const std::string& line = LoggedLine();
  const int fd = DevNull();
  for (auto _ : state)
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  state.SetItemsProcessed(state.iterations());
}

void LockedWrite(benchmark::State& state) {
  static std::mutex mu;
  const std::string& line = LoggedLine();
  const int fd = DevNull();
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  state.SetItemsProcessed(state.iterations());
}

// A call below the threshold: one atomic read.
void Dropped(benchmark::State& state) {
  Logger& log = SharedLogger();
  for (auto _ : state)
    log.Logf(scribbet::logger::Level::kDebug, "GET request for file: %s",
             {kFile});
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(Logged)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BareWrite)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(LockedWrite)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(Dropped)->Threads(1);

}  // namespace

BENCHMARK_MAIN();
