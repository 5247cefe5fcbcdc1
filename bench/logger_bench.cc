// The cost of one log line: the plain-form line of "GET request for file: %s"
// written to /dev/null by one shared Logger, beside a bare loop of write(2)
// calls of the same bytes. The goal is that the Logger reaches 70% or more
// of the bare loop's lines per second; the ratios are printed at the end.
//
//   logger_bench [--benchmark_filter=...]
//
// By default each benchmark runs ten times in shuffled order and the
// medians are compared, which holds up best on a busy machine.
//
// With 8 threads the Logger's one lock serialises the writes, while the
// bare loop's 8 threads write in parallel. LockedWrite, the same writes
// under one mutex, is what any logger with such a lock can reach at best;
// the last ratio compares with that.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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

// The console output, then the ratios of lines per second: the median of
// repetitions when there are several, else the one run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter()
      : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto rate = r.counters.find("items_per_second");
      if (r.error_occurred || rate == r.counters.end()) continue;
      Key key{r.run_name.function_name, r.threads};
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") medians_[key] = rate->second.value;
      } else {
        runs_[key] = rate->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    Ratio("Logged", "BareWrite", 1);
    Ratio("Logged", "BareWrite", 8);
    Ratio("Logged", "LockedWrite", 8);
  }

 private:
  using Key = std::pair<std::string, int64_t>;

  double Rate(const Key& key) const {
    if (auto m = medians_.find(key); m != medians_.end()) return m->second;
    if (auto r = runs_.find(key); r != runs_.end()) return r->second;
    return 0;
  }

  void Ratio(const std::string& a, const std::string& b,
             int64_t threads) const {
    double ra = Rate({a, threads}), rb = Rate({b, threads});
    if (ra <= 0 || rb <= 0) return;
    std::printf("ratio %s/%s, %lld thread%s: %.0f%%\n", a.c_str(), b.c_str(),
                static_cast<long long>(threads), threads == 1 ? "" : "s",
                100 * ra / rb);
  }

  std::map<Key, double> medians_, runs_;
};

}  // namespace

int main(int argc, char** argv) {
  // Repetitions in shuffled order, compared by their medians, hold up best
  // on a busy machine; flags given on the command line come later and win.
  std::vector<char*> args{argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=10",
                            "--benchmark_enable_random_interleaving=true",
                            "--benchmark_min_time=0.1",
                            "--benchmark_report_aggregates_only=true"};
  for (std::string& d : defaults) args.push_back(d.data());
  args.insert(args.end(), argv + 1, argv + argc);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
