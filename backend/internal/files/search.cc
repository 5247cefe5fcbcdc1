#include "backend/internal/files/search.h"

#include <fcntl.h>
#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include "backend/internal/files/find.h"
#include "backend/internal/files/parallel.h"
#include "backend/internal/files/snippet.h"

namespace scribbet::files {

struct SearchIndex::Doc {
  std::string name;    // as listed
  FileStat stat;       // the file's, taken before the read
  int64_t readAt = 0;  // when the read began, nanoseconds since the epoch
  std::string folded;
  std::vector<Shift> shifts;

  size_t Bytes() const {
    return sizeof(Doc) + name.capacity() + folded.capacity() +
           shifts.capacity() * sizeof(Shift);
  }
};

namespace {

using Doc = SearchIndex::Doc;

// Documents one processor searches before another takes over, and results
// one gives snippets for.
constexpr size_t kSearchGrain = 16;
constexpr size_t kSnippetGrain = 4;
// Scratch buffers larger than this are given back after use rather than
// kept by their thread.
constexpr size_t kKeptScratch = 1 << 20;

int64_t Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The first hit on a line, in offsets of the folded text.
struct Hit {
  int64_t line;
  size_t lineStart, lineEnd;  // the line, without its line feed
  size_t start, end;
};

size_t CountLineFeeds(const char* p, size_t n) {
  size_t count = 0;
  const char* end = p + n;
  while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p)))) {
    ++count;
    ++p;
  }
  return count;
}

// The lines of text that hold q, at most max of them.
std::vector<Hit> FindLines(std::string_view text, std::string_view q,
                           size_t max) {
  std::vector<Hit> hits;
  const char* t = text.data();
  const size_t n = text.size();
  size_t from = 0, counted = 0;
  int64_t line = 1;
  while (hits.size() < max && from + q.size() <= n) {
    size_t pos = FindBytes(text, q, from);
    if (pos == std::string_view::npos) break;
    line += static_cast<int64_t>(CountLineFeeds(t + counted, pos - counted));
    counted = pos;
    const void* lf = ::memrchr(t + from, '\n', pos - from);
    size_t lineStart = lf ? static_cast<const char*>(lf) - t + 1 : from;
    lf = std::memchr(t + pos, '\n', n - pos);
    size_t lineEnd = lf ? static_cast<const char*>(lf) - t : n;
    hits.push_back({line, lineStart, lineEnd, pos, pos + q.size()});
    if (lineEnd == n) break;
    from = lineEnd + 1;
  }
  return hits;
}

// Buffers each thread reuses for reading and folding. Per thread by design:
// Load uses them from start to end of one synchronous call and keeps no
// pointer into them, so no two users ever meet and nothing moves between
// threads.
struct Scratch {
  std::string read, fold, name;
  ~Scratch() = default;
  void Trim() {
    if (read.size() > kKeptScratch) std::string().swap(read);
    if (fold.size() > kKeptScratch) std::string().swap(fold);
  }
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Reads the regular file fd to its end into the front of buf (its size is
// capacity); more than limit bytes fail with EFBIG. sizeHint is its size as
// last seen: one byte more is asked for, and a short read is its end.
int ReadWhole(int fd, int64_t sizeHint, int64_t limit, std::string& buf,
              size_t* len) {
  *len = 0;
  size_t want = static_cast<size_t>(std::max<int64_t>(sizeHint, 0)) + 1;
  if (buf.size() < want) buf.resize(want);
  for (;;) {
    if (*len == buf.size()) {
      if (static_cast<int64_t>(*len) > limit) return EFBIG;
      buf.resize(buf.size() * 2);
    }
    size_t room = buf.size() - *len;
    ssize_t n = ::read(fd, buf.data() + *len, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    *len += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < room) break;
  }
  return static_cast<int64_t>(*len) > limit ? EFBIG : 0;
}

// A document read anew: nullptr when it cannot be opened or read, is no
// regular file, or is larger than the bound (then *tooLarge). known is the
// walk's stat of it, taken just before: the content is kept under that, so
// a change in between is seen by the next walk. Without it the file's own
// stat is taken. With original, its bytes as read are kept there too.
std::shared_ptr<Doc> Load(int rootFd, const std::string& name,
                          const FileStat* known, int64_t maxBytes,
                          bool* tooLarge, std::string* original = nullptr) {
  int fd = ::openat(rootFd, name.c_str(),
                    O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  auto doc = std::make_shared<Doc>();
  doc->name = name;
  if (known != nullptr) {
    doc->stat = *known;
  } else {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return nullptr;
    }
    doc->stat = StatOf(st);
  }
  if (doc->stat.size > maxBytes) {
    ::close(fd);
    *tooLarge = true;
    return nullptr;
  }
  doc->readAt = Now();
  Scratch& scratch = ThreadScratch();
  size_t len = 0;
  int err = ReadWhole(fd, doc->stat.size, maxBytes, scratch.read, &len);
  ::close(fd);
  if (err != 0) {
    if (err == EFBIG) *tooLarge = true;
    scratch.Trim();
    return nullptr;
  }
  std::string_view bytes(scratch.read.data(), len);
  size_t folded = FoldInto(bytes, scratch.fold, &doc->shifts);
  doc->folded.assign(scratch.fold.data(), folded);
  doc->shifts.shrink_to_fit();
  if (original != nullptr) original->assign(bytes);
  scratch.Trim();
  return doc;
}

// The shown text of each hit, from the original bytes.
std::vector<LineMatch> Snippets(const std::vector<Hit>& hits, const Doc& doc,
                                size_t lineChars,
                                const auto& originalBytes /* (from, to) */) {
  std::vector<LineMatch> out;
  // Enough bytes on either side for lineChars characters of four bytes.
  const size_t reach = lineChars * 4 + 4;
  for (const Hit& h : hits) {
    size_t lineStart = OriginalOffset(doc.shifts, h.lineStart, false);
    size_t lineEnd = OriginalOffset(doc.shifts, h.lineEnd, true);
    size_t start = OriginalOffset(doc.shifts, h.start, false);
    size_t end = OriginalOffset(doc.shifts, std::min(h.end, h.lineEnd), true);
    size_t from = start > lineStart + reach ? start - reach : lineStart;
    size_t to = std::min(lineEnd, end + reach);
    std::string region = originalBytes(from, to);
    if (region.size() < to - from) return {};  // the file has changed
    if (to == lineEnd && !region.empty() && region.back() == '\r')
      region.pop_back();
    out.push_back(
        {h.line, Snippet(region, start - from, end - from, lineChars)});
  }
  return out;
}

// A document that matched, waiting for its snippets.
struct Pending {
  size_t entry;  // index into the listing
  bool inName;
  std::vector<Hit> hits;
  std::shared_ptr<const Doc> doc;
};

// The listing's indices of its documents.
std::vector<size_t> Documents(const Listing& listing) {
  std::vector<size_t> docs;
  for (size_t i = 0; i < listing.files.size(); ++i) {
    if (listing.files[i].document) docs.push_back(i);
  }
  return docs;
}

// Whether kept content may stand for the file the walk saw: read with the
// same stat, and at least settle after the file's last change, since a
// rewrite within the clock's tick would keep the stat.
bool Usable(const Doc* doc, const FileStat& now, int64_t settle) {
  return doc != nullptr && doc->stat == now &&
         doc->stat.mtime <= doc->readAt - settle &&
         doc->stat.ctime <= doc->readAt - settle;
}

}  // namespace

SearchIndex::SearchIndex(SearchLimits limits) : limits_(limits) {}

SearchIndex::~SearchIndex() {
  {
    std::lock_guard lock(warmMu_);
    closing_ = true;
  }
  warmWake_.notify_all();
  if (warmer_.joinable()) warmer_.join();
}

std::vector<std::shared_ptr<const SearchIndex::Doc>> SearchIndex::take(
    const Listing& listing, const std::vector<size_t>& docs) {
  std::vector<std::shared_ptr<const Doc>> kept(docs.size());
  std::lock_guard lock(mu_);
  // Both in name order: one pass pairs them, and what the listing no longer
  // holds is forgotten on the way.
  std::vector<std::shared_ptr<const Doc>> still;
  still.reserve(std::min(cache_.size(), docs.size()));
  size_t i = 0;
  for (size_t k = 0; k < docs.size() && i < cache_.size(); ++k) {
    const std::string& name = listing.files[docs[k]].name;
    while (i < cache_.size() && cache_[i]->name < name) {
      cachedBytes_ -= cache_[i]->Bytes();
      ++i;
    }
    if (i < cache_.size() && cache_[i]->name == name) {
      kept[k] = cache_[i];
      still.push_back(std::move(cache_[i]));
      ++i;
    }
  }
  for (; i < cache_.size(); ++i) cachedBytes_ -= cache_[i]->Bytes();
  cache_ = std::move(still);
  return kept;
}

void SearchIndex::keep(std::vector<std::shared_ptr<const Doc>>& fresh) {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<const Doc>> merged;
  merged.reserve(cache_.size() + fresh.size());
  size_t i = 0;
  // fresh is in name order too; the bound decides what goes in.
  for (std::shared_ptr<const Doc>& doc : fresh) {
    if (!doc) continue;
    while (i < cache_.size() && cache_[i]->name < doc->name)
      merged.push_back(std::move(cache_[i++]));
    size_t old = 0;
    if (i < cache_.size() && cache_[i]->name == doc->name)
      old = cache_[i]->Bytes();
    size_t add = doc->Bytes();
    if (cachedBytes_ - old + add > limits_.cacheBytes) continue;
    cachedBytes_ = cachedBytes_ - old + add;
    if (old != 0) ++i;
    merged.push_back(std::move(doc));
  }
  for (; i < cache_.size(); ++i) merged.push_back(std::move(cache_[i]));
  cache_ = std::move(merged);
}

void SearchIndex::Warm(const std::string& root, const Listing& listing) {
  const std::vector<size_t> docs = Documents(listing);
  std::vector<std::shared_ptr<const Doc>> kept = take(listing, docs);
  int rootFd = ::open(root.empty() ? "." : root.c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return;
  std::vector<std::shared_ptr<const Doc>> fresh(docs.size());
  size_t room =
      limits_.cacheBytes - std::min(limits_.cacheBytes, CachedBytes());
  const int64_t settle = limits_.settle.count();
  for (size_t k = 0; k < docs.size() && !closing_.load(); ++k) {
    const Entry& e = listing.files[docs[k]];
    if (e.stat.size > limits_.maxDocumentBytes ||
        Usable(kept[k].get(), e.stat, settle))
      continue;
    bool tooLarge = false;
    std::shared_ptr<const Doc> doc =
        Load(rootFd, e.name, &e.stat, limits_.maxDocumentBytes, &tooLarge);
    if (!doc) continue;
    if (doc->Bytes() > room) break;
    room -= doc->Bytes();
    fresh[k] = std::move(doc);
  }
  ::close(rootFd);
  keep(fresh);
}

void SearchIndex::WarmInBackground(std::string root, Listing listing) {
  {
    std::lock_guard lock(warmMu_);
    if (closing_.load()) return;
    // Only the newest listing is worth reading from.
    warmNext_ =
        std::make_unique<WarmJob>(WarmJob{std::move(root), std::move(listing)});
    if (!warmer_.joinable()) {
      try {
        warmer_ = std::thread([this] { warmLoop(); });
      } catch (const std::system_error&) {
        warmNext_.reset();  // no thread: searches read for themselves
        return;
      }
    }
  }
  warmWake_.notify_one();
}

void SearchIndex::warmLoop() {
  // Reading ahead must never slow what a user waits for: the lowest CPU
  // priority, and disk time only when the disk is otherwise idle.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, tid, 19);
  ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, static_cast<int>(tid),
            IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0));
  std::unique_lock lock(warmMu_);
  for (;;) {
    warmWake_.wait(lock, [&] { return closing_.load() || warmNext_; });
    if (closing_.load()) return;
    std::unique_ptr<WarmJob> job = std::move(warmNext_);
    lock.unlock();
    Warm(job->root, job->listing);
    job.reset();
    lock.lock();
  }
}

size_t SearchIndex::CachedBytes() const {
  std::lock_guard lock(mu_);
  return cachedBytes_;
}

SearchResult SearchIndex::Search(const std::string& root,
                                 const Listing& listing,
                                 std::string_view query) {
  SearchResult result;
  result.truncated = listing.truncated;
  const std::string q = Fold(query);
  if (q.empty()) return result;

  const std::vector<size_t> docs = Documents(listing);
  std::vector<std::shared_ptr<const Doc>> kept = take(listing, docs);

  int rootFd = ::open(root.empty() ? "." : root.c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return result;

  const size_t pieces = (docs.size() + kSearchGrain - 1) / kSearchGrain;
  std::vector<std::vector<Pending>> found(pieces);
  // Matches per finished piece, -1 while it runs: a piece is skipped once
  // the pieces before it hold more matches than can be given.
  std::vector<std::atomic<int>> matched(pieces);
  for (auto& m : matched) m.store(-1, std::memory_order_relaxed);
  std::vector<std::shared_ptr<const Doc>> fresh(docs.size());
  std::atomic<bool> cut{false};
  const int64_t maxBytes = limits_.maxDocumentBytes;
  const int64_t settle = limits_.settle.count();

  ParallelFor(docs.size(), kSearchGrain, [&](size_t first, size_t last) {
    const size_t piece = first / kSearchGrain;
    size_t before = 0;
    for (size_t p = 0; p < piece; ++p) {
      int m = matched[p].load(std::memory_order_acquire);
      if (m > 0) before += static_cast<size_t>(m);
    }
    if (before > limits_.maxResults) {
      cut.store(true, std::memory_order_relaxed);
      matched[piece].store(0, std::memory_order_release);
      return;
    }
    std::vector<Pending>& out = found[piece];
    for (size_t k = first; k < last; ++k) {
      const Entry& e = listing.files[docs[k]];
      if (e.stat.size > maxBytes) {
        cut.store(true, std::memory_order_relaxed);
        continue;
      }
      std::shared_ptr<const Doc> doc = kept[k];
      if (!Usable(doc.get(), e.stat, settle)) {
        bool tooLarge = false;
        doc = Load(rootFd, e.name, &e.stat, maxBytes, &tooLarge);
        if (tooLarge) cut.store(true, std::memory_order_relaxed);
        if (!doc) continue;
        fresh[k] = doc;
      }
      std::string& name = ThreadScratch().name;
      bool inName =
          FindBytes(std::string_view(name.data(), FoldInto(e.name, name)), q) !=
          std::string_view::npos;
      std::vector<Hit> hits = FindLines(doc->folded, q, limits_.maxLines + 1);
      if (inName || !hits.empty())
        out.push_back({docs[k], inName, std::move(hits), std::move(doc)});
    }
    matched[piece].store(static_cast<int>(out.size()),
                         std::memory_order_release);
  });

  keep(fresh);

  std::vector<Pending> pending;
  for (auto& piece : found) {
    for (Pending& p : piece) pending.push_back(std::move(p));
  }
  if (pending.size() > limits_.maxResults || cut.load()) {
    result.truncated = true;
    if (pending.size() > limits_.maxResults) pending.resize(limits_.maxResults);
  }

  // The lines as they stand in the file: read back where the content kept
  // is still the file's, else the document is read again whole.
  std::vector<Found> results(pending.size());
  std::vector<char> keep(pending.size(), 0);
  std::atomic<bool> moreLines{false};
  ParallelFor(pending.size(), kSnippetGrain, [&](size_t first, size_t last) {
    for (size_t i = first; i < last; ++i) {
      Pending& p = pending[i];
      const Entry& e = listing.files[p.entry];
      int fd = ::openat(rootFd, e.name.c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) continue;
      struct stat st;
      std::vector<LineMatch> lines;
      bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
      if (ok && StatOf(st) == p.doc->stat) {
        lines = Snippets(p.hits, *p.doc, limits_.lineChars,
                         [&](size_t from, size_t to) {
                           std::string bytes(to - from, '\0');
                           ssize_t n = ::pread(fd, bytes.data(), bytes.size(),
                                               static_cast<off_t>(from));
                           bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
                           return bytes;
                         });
        ok = lines.size() == p.hits.size();
      } else {
        ok = false;
      }
      ::close(fd);
      if (!ok) {
        // Changed since it was searched: search it again as it is now.
        bool tooLarge = false;
        std::string original;
        std::shared_ptr<const Doc> doc =
            Load(rootFd, e.name, nullptr, limits_.maxDocumentBytes, &tooLarge,
                 &original);
        if (!doc) continue;
        p.hits = FindLines(doc->folded, q, limits_.maxLines + 1);
        if (p.hits.empty() && !p.inName) continue;
        lines = Snippets(p.hits, *doc, limits_.lineChars,
                         [&](size_t from, size_t to) {
                           return original.substr(from, to - from);
                         });
      }
      if (lines.size() > limits_.maxLines) {
        lines.resize(limits_.maxLines);
        moreLines.store(true, std::memory_order_relaxed);
      }
      results[i] = {e.name, p.inName, std::move(lines)};
      keep[i] = 1;
    }
  });
  ::close(rootFd);
  if (moreLines.load()) result.truncated = true;
  for (size_t i = 0; i < results.size(); ++i) {
    if (keep[i]) result.results.push_back(std::move(results[i]));
  }
  return result;
}

}  // namespace scribbet::files
