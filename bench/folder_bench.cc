// The notes folder's walk, folding and search in-process, on a tree made by
// bench/tools/make_notes (FOLDER_BENCH_DIR, default bench/results/notes).
// bench/folder measures the same through the server against find and rg.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "backend/internal/files/fold.h"
#include "backend/internal/files/search.h"
#include "backend/internal/files/walk.h"

namespace {

using namespace scribbet::files;

std::string Dir() {
  const char* d = std::getenv("FOLDER_BENCH_DIR");
  return d && *d ? d : "bench/results/notes";
}

void BM_Walk(benchmark::State& state) {
  for (auto _ : state) {
    auto listing = Walk(Dir());
    if (!listing.Ok()) {
      state.SkipWithError(listing.Err().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(listing->files.size());
  }
}
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond);

// The walk a search makes: regular files are not examined.
void BM_WalkForSearch(benchmark::State& state) {
  for (auto _ : state) {
    auto listing = Walk(Dir(), {}, nullptr, WalkStats::kLinks);
    if (!listing.Ok()) {
      state.SkipWithError(listing.Err().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(listing->files.size());
  }
}
BENCHMARK(BM_WalkForSearch)->Unit(benchmark::kMillisecond);

void BM_WalkKept(benchmark::State& state) {
  DirCache kept;
  if (!Walk(Dir(), {}, &kept).Ok()) {
    state.SkipWithError("the tree cannot be walked");
    return;
  }
  for (auto _ : state) {
    auto listing = Walk(Dir(), {}, &kept);
    benchmark::DoNotOptimize(listing->files.size());
  }
}
BENCHMARK(BM_WalkKept)->Unit(benchmark::kMillisecond);

void BM_SearchRepeated(benchmark::State& state) {
  SearchIndex index;
  auto listing = Walk(Dir());
  if (!listing.Ok()) {
    state.SkipWithError(listing.Err().Message().c_str());
    return;
  }
  index.Search(Dir(), *listing, "quokka");
  for (auto _ : state) {
    auto r = index.Search(Dir(), *listing, "quokka");
    benchmark::DoNotOptimize(r.results.size());
  }
  state.counters["cached_MB"] = static_cast<double>(index.CachedBytes()) / 1e6;
}
BENCHMARK(BM_SearchRepeated)->Unit(benchmark::kMillisecond);

void BM_SearchFirst(benchmark::State& state) {
  auto listing = Walk(Dir());
  if (!listing.Ok()) {
    state.SkipWithError(listing.Err().Message().c_str());
    return;
  }
  for (auto _ : state) {
    SearchIndex index;
    auto r = index.Search(Dir(), *listing, "quokka");
    benchmark::DoNotOptimize(r.results.size());
  }
}
BENCHMARK(BM_SearchFirst)->Unit(benchmark::kMillisecond);

// The first search as the server makes it: nothing kept, and what it read
// left to the background reader (stopped here with the index); for an ASCII
// word and for one beyond ASCII that no document holds.
void BM_SearchFirstAnswer(benchmark::State& state, const char* word) {
  auto listing = Walk(Dir());
  if (!listing.Ok()) {
    state.SkipWithError(listing.Err().Message().c_str());
    return;
  }
  for (auto _ : state) {
    SearchIndex index;
    auto r =
        index.Search(Dir(), *listing, word, SearchIndex::Keep::kInBackground);
    benchmark::DoNotOptimize(r.results.size());
  }
}
BENCHMARK_CAPTURE(BM_SearchFirstAnswer, quokka, "quokka")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SearchFirstAnswer, quokka_accented, "quökka")
    ->Unit(benchmark::kMillisecond);

void BM_Fold(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 20000; ++i)
    text += "The Quick Brown Fox jumps over the lazy dog; café Übersicht. ";
  std::string buf;
  for (auto _ : state) benchmark::DoNotOptimize(FoldInto(text, buf));
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Fold);

}  // namespace

BENCHMARK_MAIN();
