#pragma once

// Search of the notes folder: the documents of a listing whose name or
// content holds a text, with the lines that hold it.
//
// A document whose content is not kept is read into a buffer of the
// thread's own and searched there, as written where the query allows it
// (Needle), folded into another such buffer where not (unless the part of
// the query that can be looked for as written is missing); what was read
// is kept afterwards. Content is kept between searches already folded
// (fold.h), one copy per document, so that a repeated search reads
// nothing. Every search still
// takes the walk's stat of each document (its device, inode, size and
// modification and change times in nanoseconds) and uses kept content only
// when that stat is the one the content was read with, and the content was
// read at least `settle` after the file last changed: a rewrite within the
// file system's clock tick keeps the times, so content read that soon after
// a change is read again next time. Documents the walk no longer finds are
// forgotten.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/internal/files/fold.h"
#include "backend/internal/files/note_scan.h"
#include "backend/internal/files/read_gate.h"
#include "backend/internal/files/snippet.h"
#include "backend/internal/files/walk.h"
#include "backend/platform/http/budget.h"

namespace scribbet::files {

struct SearchLimits {
  size_t maxResults = 200;                      // documents
  size_t maxLines = 5;                          // matching lines per document
  size_t lineChars = 240;                       // characters of a line shown
  int64_t maxDocumentBytes = 32 * 1024 * 1024;  // larger ones are skipped
  // Folded text kept between searches; documents past it are read at every
  // search.
  size_t cacheBytes = 512 * 1024 * 1024;
  // Documents read anew (their content not kept) that all searches hold at
  // once: a read that does not fit waits for one ahead of it, and one
  // larger than this is read alone. Folding a document takes more while it
  // is held: its folded text (a quarter larger) and its shifts. Buffers of up
  // to 1 MiB that each thread keeps are not counted. Half the server's
  // memory budget, of which the documents' bytes are charged too.
  size_t readBytes = 32 * 1024 * 1024;
  // Documents larger than windowedAbove are searched in windows of about
  // windowBytes, each read into a buffer a thread keeps (with its folded
  // form, within the 1 MiB those keep), instead of whole: many searches then
  // stream through large documents at once, none waiting at the read gate.
  int64_t windowedAbove = 4 * 1024 * 1024;
  size_t windowBytes = 768 * 1024;
  std::chrono::nanoseconds settle = std::chrono::seconds(2);
  // Processor time one search may take, on all its threads together; past
  // it the search ends with what it found, truncated. Matching is linear in
  // the text, so only a very large folder comes near it.
  std::chrono::nanoseconds cpuTime = std::chrono::seconds(10);
};

// Tells a running search to end early: its client has gone (Cancel, from
// any thread). The search looks between documents and between the windows
// of a large one.
class SearchStop {
 public:
  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool Cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

struct LineMatch {
  int64_t line = 0;  // from 1
  std::string text;  // valid UTF-8, at most lineChars characters
  // Where text holds the query, in UTF-16 code units: every hit on the line
  // that text shows (the first one always), in order.
  std::vector<Range> hits;
};

struct Found {
  std::string name;
  bool inName = false;  // the name holds the text too
  std::vector<LineMatch> matches;
};

struct SearchResult {
  std::vector<Found> results;  // by name
  // A bound cut the result: more documents or lines matched than are
  // given, a document was too large to search, or the listing itself was
  // truncated.
  bool truncated = false;
  // The memory budget refused a buffer for a document: no answer was
  // found, and the search is worth trying again shortly.
  bool refused = false;
  // The search used up its processor time (truncated is set too) or was
  // cancelled (its results are then to be dropped).
  bool stopped = false;
};

// A document's links, tags and headings, with the stat of the file they
// were read from (null scan: it could not be read).
struct ScannedDocument {
  FileStat stat;
  std::shared_ptr<const NoteScan> scan;
  // Read at least settle after the file last changed (or known too large
  // from its stat): while its stat stays, the scan stands for it.
  bool settled = false;
};

struct Scans {
  std::vector<ScannedDocument> docs;
  // A document was larger than maxDocumentBytes, or the listing was cut.
  bool truncated = false;
  // The memory budget refused a buffer (as SearchResult::refused).
  bool refused = false;
};

class SearchIndex {
 public:
  explicit SearchIndex(SearchLimits limits = {});
  ~SearchIndex();
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  // When a search keeps the documents it had to read.
  enum class Keep {
    kBeforeReturning,  // Warm, before Search returns
    kInBackground,     // WarmInBackground: the answer need not wait
  };

  // Looks for query, one literal text compared case-folded, in the names
  // and contents of the documents of listing, which a walk of root (as
  // Walk takes it) gave at the start of this request, with every stat or
  // only those of links (WalkStats::kLinks: stats are then taken only of
  // documents whose content is kept, to check it). A document that
  // vanishes meanwhile is left out. Safe to call from several threads at
  // once; blocks on the file system and works on every processor
  // (ParallelFor), so it runs off the event loop. Documents read anew are
  // held within SearchLimits::readBytes across all searches, and their
  // bytes charged to budget (null: unbounded) while held; a refusal ends
  // the search with SearchResult::refused. With stop, a cancel ends the
  // search at the next document or window, keeping nothing.
  SearchResult Search(const std::string& root, const Listing& listing,
                      std::string_view query,
                      Keep keep = Keep::kBeforeReturning,
                      http::MemoryBudget* budget = nullptr,
                      const SearchStop* stop = nullptr);

  // The scans (note_scan.h) of the documents entries names (indices into
  // listing, as Search takes it, in name order), one read serving the scan
  // and the search alike: what is kept stands when its stat is the file's
  // as for a search, and the rest is read (as a search reads, within the
  // read gate and budget) and kept for the scans and searches to come.
  // With whole, entries are all of the listing's documents, and what the
  // listing no longer holds is forgotten. Runs on every processor; with
  // each, each(k, scan) is called for every scan (of entries[k]) on the
  // thread that has it, as soon as it does.
  using EachScan = std::function<void(size_t, const NoteScan&)>;
  Scans Scan(const std::string& root, const Listing& listing,
             const std::vector<size_t>& entries, bool whole,
             http::MemoryBudget* budget = nullptr, const EachScan& each = {});

  // Reads the documents of listing (as Search takes it) whose content is
  // not kept, as far as the bound allows, so that the next search reads
  // less; forgets what the listing no longer holds. One document at a
  // time, on this thread.
  void Warm(const std::string& root, const Listing& listing);
  // Warm on a thread of the index's own, at the lowest CPU and disk
  // priority; a listing given while one is being read replaces any that
  // waits. The index stops and joins that thread when it is destroyed.
  void WarmInBackground(std::string root, Listing listing);

  // Bytes of folded text kept.
  size_t CachedBytes() const;
  // The most bytes that searches held at once for documents read anew.
  size_t ReadPeak() const;

  // One document's content as kept (search.cc).
  struct Doc;

 private:
  // What is kept for each of the listing's documents (docs: their
  // indices), with the names no longer listed forgotten.
  std::vector<std::shared_ptr<const Doc>> take(const Listing& listing,
                                               const std::vector<size_t>& docs);
  // What is kept for the listing's entries docs, forgetting nothing.
  std::vector<std::shared_ptr<const Doc>> lookup(const Listing& listing,
                                                 const std::vector<size_t>& docs);
  // Keeps the content read anew (in name order, gaps empty), as far as the
  // bound allows.
  void keep(std::vector<std::shared_ptr<const Doc>>& fresh);
  // The search itself, keeping nothing; *readAny tells whether it read a
  // document that is not kept.
  SearchResult find(const std::string& root, const Listing& listing,
                    std::string_view query, http::MemoryBudget* budget,
                    const SearchStop* stop, bool* readAny);

  const SearchLimits limits_;
  ReadGate gate_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Doc>> cache_;  // by name
  size_t cachedBytes_ = 0;

  struct WarmJob {
    std::string root;
    Listing listing;
  };
  void warmLoop();

  std::mutex warmMu_;
  std::condition_variable warmWake_;
  std::unique_ptr<WarmJob> warmNext_;
  std::thread warmer_;
  std::atomic<bool> closing_{false};
};

}  // namespace scribbet::files
