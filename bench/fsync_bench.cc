// The price of durability for one document save: write a 2 KB body to a
// temporary file and rename it over the document, with and without flushing
// the file and its directory to disk. bench/run runs this inside the data
// directory it benchmarks, so the figures are those of that file system.
//
//   fsync_bench [--benchmark_filter=...]   (works in the current directory,
//                                           or in $SCRIBBET_BENCH_DIR)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

std::string Dir() {
  const char* d = std::getenv("SCRIBBET_BENCH_DIR");
  return d && *d ? d : ".";
}

enum class Flush { kNone, kFile, kFileAndDir };

void Save(benchmark::State& state, Flush flush) {
  const std::string dir = Dir();
  const std::string doc = dir + "/fsync-bench.md";
  const std::string tmp = dir + "/.fsync-bench.md.tmp";
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    state.SkipWithError("cannot open the directory");
    return;
  }
  for (auto _ : state) {
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 ||
        write(fd, body.data(), body.size()) !=
            static_cast<ssize_t>(body.size()) ||
        (flush != Flush::kNone && fsync(fd) != 0) || close(fd) != 0 ||
        rename(tmp.c_str(), doc.c_str()) != 0 ||
        (flush == Flush::kFileAndDir && fsync(dirFd) != 0)) {
      state.SkipWithError("save failed");
      break;
    }
  }
  close(dirFd);
  unlink(tmp.c_str());
  unlink(doc.c_str());
  state.SetItemsProcessed(state.iterations());
}

void BM_SaveNoFlush(benchmark::State& s) { Save(s, Flush::kNone); }
void BM_SaveFsyncFile(benchmark::State& s) { Save(s, Flush::kFile); }
void BM_SaveFsyncFileAndDir(benchmark::State& s) {
  Save(s, Flush::kFileAndDir);
}

BENCHMARK(BM_SaveNoFlush)->Arg(2048)->UseRealTime();
BENCHMARK(BM_SaveFsyncFile)->Arg(2048)->UseRealTime();
BENCHMARK(BM_SaveFsyncFileAndDir)->Arg(2048)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
