#include "backend/internal/files/search.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include "backend/internal/files/find.h"
#include "backend/internal/files/needle.h"
#include "backend/internal/files/parallel.h"
#include "backend/internal/files/snippet.h"
#include "backend/platform/base/fd.h"
#include "backend/platform/base/file_system.h"
#include "backend/platform/base/ioprio.h"
#include "backend/platform/http/budget.h"

namespace scribbet::files {

struct SearchIndex::Doc {
  std::string name;    // as listed
  FileStat stat;       // the file's, taken before the read
  int64_t readAt = 0;  // when the read began, nanoseconds since the epoch
  std::string folded;
  std::vector<Shift> shifts;
  std::shared_ptr<const NoteScan> scan;  // its links, tags and headings
  // folded holds the text; a document scanned only (Scan) keeps none.
  bool text = true;

  size_t Bytes() const {
    return sizeof(Doc) + name.capacity() + folded.capacity() +
           shifts.capacity() * sizeof(Shift) + (scan ? scan->Bytes() : 0);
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
// What a read asks for first where the size is not known.
constexpr size_t kReadPiece = 64 * 1024;
// ReadWhole's answer for a document to be searched in windows.
constexpr int kWindowed = -1;

int64_t Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t ThreadCpuNow() {
  struct timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Whether one search is to end: cancelled by its client, or past the
// processor time of all its threads together. Each thread adds what it used
// since it last looked.
class Ending {
 public:
  Ending(const SearchStop* stop, int64_t cpuLimit)
      : stop_(stop), limit_(cpuLimit) {}

  // One thread's view, to be asked between pieces of work.
  class Meter {
   public:
    explicit Meter(Ending& e) : e_(e), last_(ThreadCpuNow()) {}
    ~Meter() { Due(); }
    bool Due() {
      if (e_.stop_ != nullptr && e_.stop_->Cancelled()) {
        e_.cancelled_.store(true, std::memory_order_relaxed);
        return true;
      }
      const int64_t now = ThreadCpuNow();
      const int64_t used =
          e_.used_.fetch_add(now - last_, std::memory_order_relaxed) + now -
          last_;
      last_ = now;
      if (used >= e_.limit_) e_.spent_.store(true, std::memory_order_relaxed);
      return e_.Ended();
    }

   private:
    Ending& e_;
    int64_t last_;
  };

  bool Ended() const {
    return cancelled_.load(std::memory_order_relaxed) ||
           spent_.load(std::memory_order_relaxed);
  }
  bool Cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

 private:
  const SearchStop* stop_;
  const int64_t limit_;
  std::atomic<int64_t> used_{0};
  std::atomic<bool> cancelled_{false}, spent_{false};
};

// A line that holds the query, in offsets of the text searched (folded, or
// as written where the needle allows it).
struct LineHits {
  int64_t line;
  size_t lineStart, lineEnd;  // the line, without its line feed
  // The hits that begin on the line, apart and in order; the last may run
  // past its end when the query holds a line feed.
  std::vector<Range> hits;
};

size_t CountLineFeeds(const char* p, size_t n) {
  return CountByte(std::string_view(p, n), '\n');
}

// The lines of text that hold a needle of m bytes, at most max of them;
// find(text, from) gives the next hit at or after from.
template <class Find>
std::vector<LineHits> FindLines(std::string_view text, size_t m, size_t max,
                                const Find& find) {
  std::vector<LineHits> lines;
  const char* t = text.data();
  const size_t n = text.size();
  size_t from = 0, counted = 0;
  int64_t line = 1;
  while (lines.size() < max && from + m <= n) {
    size_t pos = find(text, from);
    if (pos == std::string_view::npos) break;
    line += static_cast<int64_t>(CountLineFeeds(t + counted, pos - counted));
    counted = pos;
    const void* lf = ::memrchr(t + from, '\n', pos - from);
    size_t lineStart = lf ? static_cast<const char*>(lf) - t + 1 : from;
    lf = std::memchr(t + pos, '\n', n - pos);
    size_t lineEnd = lf ? static_cast<const char*>(lf) - t : n;
    LineHits& l = lines.emplace_back(LineHits{line, lineStart, lineEnd, {}});
    // The rest of the line's hits: those that begin on it.
    const std::string_view rest = text.substr(0, lineEnd + m - 1);
    for (size_t at = pos; at != std::string_view::npos; at = find(rest, at + m))
      l.hits.push_back({at, at + m});
    if (lineEnd == n) break;
    from = lineEnd + 1;
  }
  return lines;
}

// The shown text of each line found, from the original bytes:
// bytes(from, to) gives those of [from, to), shorter when the file is
// shorter than that now. Offsets of lines are mapped through shifts when
// they are those of folded text, taken as they are without. Empty when the
// original is shorter than the lines found in it (it has changed).
template <class Bytes>
std::vector<LineMatch> Lines(const std::vector<LineHits>& lines,
                             const std::vector<Shift>* shifts, size_t lineChars,
                             const Bytes& bytes) {
  const auto original = [&](size_t at, bool roundUp) {
    return shifts ? OriginalOffset(*shifts, at, roundUp) : at;
  };
  std::vector<LineMatch> out;
  // Enough bytes on either side for lineChars characters of four bytes.
  const size_t reach = lineChars * 4 + 4;
  std::vector<Range> hits;
  for (const LineHits& l : lines) {
    const size_t lineStart = original(l.lineStart, false);
    const size_t lineEnd = original(l.lineEnd, true);
    hits.clear();
    for (const Range& h : l.hits) {
      Range r{original(h.start, false),
              original(std::min(h.end, l.lineEnd), true)};
      // Two hits in the folded form of one character are one.
      if (!hits.empty() && r.start < hits.back().end) {
        hits.back().end = std::max(hits.back().end, r.end);
      } else {
        hits.push_back(r);
      }
    }
    const size_t start = hits[0].start, end = hits[0].end;
    const size_t from = start > lineStart + reach ? start - reach : lineStart;
    const size_t to = std::min(lineEnd, end + reach);
    std::string_view region = bytes(from, to);
    if (region.size() < to - from) return {};  // the file has changed
    if (to == lineEnd && !region.empty() && region.back() == '\r')
      region.remove_suffix(1);
    size_t keep = 0;
    for (Range& h : hits) {
      if (h.start >= to) break;
      h = {h.start - from, std::min(h.end, to) - from};
      ++keep;
    }
    hits.resize(keep);
    Shown shown = SnippetWithHits(region, hits, lineChars);
    out.push_back({l.line, std::move(shown.text), std::move(shown.hits)});
  }
  return out;
}

// Buffers each thread reuses for reading and folding. Per thread by design:
// Load uses them from start to end of one synchronous call and keeps no
// pointer into them, so no two users ever meet and nothing moves between
// threads.
struct Scratch {
  std::string read, fold, name;
  std::vector<Shift> shifts;
  void Trim() {
    if (read.size() > kKeptScratch) std::string().swap(read);
    if (fold.size() > kKeptScratch) std::string().swap(fold);
    if (shifts.capacity() * sizeof(Shift) > kKeptScratch)
      std::vector<Shift>().swap(shifts);
  }
};

Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// The bytes a thread's buffers hold for the documents it reads anew, one
// at a time, beyond what Scratch::Trim lets them keep: taken from the gate
// before a buffer grows, and the documents' own bytes from the request's
// memory budget too (the folded form, which a document of the largest size
// would take past the budget, is bounded by the gate alone). A buffer past
// kKeptScratch is charged whole. The buffers, and their charge, serve the
// next document too, until one needs more or the thread is Done: they are
// trimmed, and the charge given back, then.
class Charge {
 public:
  Charge(Scratch& scratch, ReadGate* gate, http::MemoryBudget* budget)
      : scratch_(scratch), gate_(gate), budget_(budget) {}
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { Done(); }

  bool Holding() const { return held_ != 0; }

  // Room for buf to grow to size before a document is read into it (the
  // budget's too). What is held for earlier documents is given back first,
  // their buffers trimmed, so that the wait at the gate holds nothing.
  bool ForDocument(std::string& buf, size_t size) {
    if (size <= kKeptScratch || size <= Charged(buf.size())) return true;
    if (held_ != 0) Done();
    return Grow(buf.size(), size, true);
  }

  // Room for a buffer of old bytes to grow to size, from the budget too
  // when budgeted. The first growth waits at the gate; later ones, while
  // bytes are held, take theirs at once, so that no thread waits holding
  // any. False, taking nothing, when the budget refuses.
  bool Grow(size_t old, size_t size, bool budgeted = false) {
    if (gate_ == nullptr || size <= kKeptScratch) return true;
    const size_t charged = Charged(old);
    if (size <= charged) return true;
    const size_t extra = size - charged;
    if (held_ == 0) {
      gate_->Take(extra);
    } else {
      gate_->Force(extra);
    }
    held_ += extra;
    if (!budgeted) return true;
    bool granted;
    if (lease_) {
      granted = lease_.Resize(lease_.Bytes() + extra);
    } else {
      lease_ = http::BudgetLease::Take(budget_, extra);
      granted = static_cast<bool>(lease_);
    }
    if (!granted) {
      gate_->Give(extra);
      held_ -= extra;
      return false;
    }
    return true;
  }
  // Trims the buffers and gives back everything.
  void Done() {
    scratch_.Trim();
    if (held_ == 0) return;
    gate_->Give(held_);
    held_ = 0;
    lease_.Reset();
  }

 private:
  static size_t Charged(size_t bytes) {
    return bytes > kKeptScratch ? bytes : 0;
  }

  Scratch& scratch_;
  ReadGate* gate_;
  http::MemoryBudget* budget_;
  http::BudgetLease lease_;
  size_t held_ = 0;
};

// Reads the regular file fd to its end into the front of buf (its size is
// capacity); more than limit bytes fail with EFBIG, and with windowAbove,
// more than that kWindowed, the document not read whole. sizeHint is its size
// as last seen, or -1: one byte more is asked for (without a hint, what buf
// holds already or kReadPiece, and the size is asked for once that is
// full), and a short read is its end. Growth of buf is charged to charge
// (none: not charged); ENOBUFS when it is refused.
int ReadWhole(int fd, int64_t sizeHint, int64_t limit, std::string& buf,
              size_t* len, Charge* charge, int64_t windowAbove = 0) {
  *len = 0;
  if (windowAbove > 0 && sizeHint > windowAbove && sizeHint <= limit)
    return kWindowed;
  size_t want = sizeHint >= 0 ? static_cast<size_t>(sizeHint) + 1
                              : std::max(buf.size(), kReadPiece);
  if (buf.size() < want) {
    if (charge != nullptr && !charge->ForDocument(buf, want)) return ENOBUFS;
    buf.resize(want);
  }
  for (;;) {
    if (*len == buf.size()) {
      if (static_cast<int64_t>(*len) > limit) return EFBIG;
      size_t more = buf.size() * 2;
      if (sizeHint < 0) {
        // Larger than a guess: a file too large is not read further.
        struct stat st;
        if (::fstat(fd, &st) != 0) return errno;
        if (st.st_size > limit) return EFBIG;
        if (windowAbove > 0 && st.st_size > windowAbove) return kWindowed;
        more = std::max(more / 2, static_cast<size_t>(st.st_size)) + 1;
        sizeHint = st.st_size;
      }
      if (charge != nullptr && !charge->Grow(buf.size(), more, true))
        return ENOBUFS;
      buf.resize(more);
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

// What is known of a document before it is read.
struct Known {
  // The walk's stat of it, taken just before, which stands for the file's
  // own: a change in between shows in the next walk.
  const FileStat* stat = nullptr;
  // Without stat: the walk found a regular file there, and no stat is
  // needed. Without either the file's own stat is taken, and it must be a
  // regular file's.
  bool walkedRegular = false;
};

// Opens the document name below rootFd and reads it into buf: the length
// read in *len, its stat in *stat unless known.walkedRegular. Fails (false)
// when it cannot be opened or read, when it is larger than maxBytes (then
// *tooLarge), and when charge refuses the buffer's growth (then *refused).
//
// With windowed, a document larger than windowedAbove is not read: false,
// with its open descriptor in *windowed.
bool ReadDocument(int rootFd, const std::string& name, Known known,
                  int64_t maxBytes, std::string& buf, size_t* len,
                  FileStat* stat, bool* tooLarge, Charge* charge = nullptr,
                  bool* refused = nullptr, base::UniqueFd* windowed = nullptr,
                  int64_t windowedAbove = 0) {
  base::UniqueFd fd(::openat(rootFd, name.c_str(),
                             O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.Get() < 0) return false;
  int64_t size = -1;
  if (known.stat != nullptr) {
    *stat = *known.stat;
    size = stat->size;
  } else if (!known.walkedRegular) {
    // Nothing known of it: it may be one of the kernel's files, whose reads
    // have no end, which the walk leaves out. Those lie on file systems
    // without a device, numbered with major 0: a file on a device is none.
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (major(st.st_dev) == 0 && base::OnPseudoFileSystem(fd.Get())))
      return false;
    *stat = StatOf(st);
    size = stat->size;
  } else if (charge != nullptr && charge->Holding()) {
    // Buffers kept from an earlier document may be too small: the size
    // known before the read lets them be given back before it, not grown
    // during it while held.
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) return false;
    size = st.st_size;
  }
  if (size > maxBytes) {
    *tooLarge = true;
    return false;
  }
  int err = ReadWhole(fd.Get(), size, maxBytes, buf, len, charge,
                      windowed != nullptr ? windowedAbove : 0);
  if (err == kWindowed) {
    *windowed = std::move(fd);
    return false;
  }
  if (err == EFBIG) *tooLarge = true;
  if (err == ENOBUFS && refused != nullptr) *refused = true;
  return err == 0;
}

// The stat of a listed file: the walk's, or taken now where the walk took
// none (WalkStats::kLinks). False when the file is gone or no regular file.
bool StatNow(int rootFd, const Entry& e, FileStat* out) {
  if (e.statted) {
    *out = e.stat;
    return true;
  }
  struct stat st;
  if (::fstatat(rootFd, e.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
    return false;
  *out = StatOf(st);
  return true;
}

// Folds a document's bytes, read into this thread's buffers, and scans them
// into doc, to be kept.
void Fill(Doc& doc, std::string_view bytes, Scratch& scratch,
          std::shared_ptr<const NoteScan> scan = nullptr) {
  doc.shifts.clear();
  const size_t folded = FoldInto(bytes, scratch.fold, &doc.shifts);
  doc.folded.assign(scratch.fold.data(), folded);
  doc.shifts.shrink_to_fit();
  doc.scan = scan ? std::move(scan)
                  : std::make_shared<const NoteScan>(ScanNote(bytes));
}

// A document read anew, folded and scanned, to be kept: nullptr when it
// cannot be read (ReadDocument).
std::shared_ptr<Doc> Load(int rootFd, const std::string& name,
                          const FileStat* known, int64_t maxBytes,
                          bool* tooLarge, const Doc* previous = nullptr) {
  auto doc = std::make_shared<Doc>();
  doc->name = name;
  doc->readAt = Now();
  Scratch& scratch = ThreadScratch();
  size_t len = 0;
  if (!ReadDocument(rootFd, name, {known, false}, maxBytes, scratch.read, &len,
                    &doc->stat, tooLarge)) {
    scratch.Trim();
    return nullptr;
  }
  // A scan kept of the same version serves on (the text was scanned only).
  const std::shared_ptr<const NoteScan> scan =
      previous != nullptr && previous->stat == doc->stat ? previous->scan
                                                         : nullptr;
  Fill(*doc, std::string_view(scratch.read.data(), len), scratch, scan);
  scratch.Trim();
  return doc;
}

// Folds text into the thread's fold buffer, with its shifts, in *folded.
// The buffers' growth is charged: the room folding needs first, what it
// took beyond that (more shifts than foreseen) after the fact. False when
// charge refuses.
bool FoldCharged(std::string_view text, Scratch& scratch, Charge& charge,
                 std::string_view* folded) {
  const size_t room = text.size() + text.size() / 4 + 64;
  if (scratch.fold.size() < room) {
    if (!charge.Grow(scratch.fold.size(), room)) return false;
    scratch.fold.resize(room);
  }
  const size_t foldBefore = scratch.fold.size();
  const size_t shiftsBefore = scratch.shifts.capacity() * sizeof(Shift);
  scratch.shifts.clear();
  *folded = std::string_view(scratch.fold.data(),
                             FoldInto(text, scratch.fold, &scratch.shifts));
  return charge.Grow(foldBefore, scratch.fold.size()) &&
         charge.Grow(shiftsBefore, scratch.shifts.capacity() * sizeof(Shift));
}

// The longest start of text[0, len) that ends on a character's boundary:
// a sequence cut off at the end is left out.
size_t WholeCharacters(const char* text, size_t len) {
  size_t k = len, back = 0;
  while (back < 3 && k > 0 &&
         (static_cast<unsigned char>(text[k - 1]) & 0xC0) == 0x80) {
    --k;
    ++back;
  }
  if (k == 0) return len;
  const auto lead = static_cast<unsigned char>(text[k - 1]);
  const size_t need = lead >= 0xF0   ? 4
                      : lead >= 0xE0 ? 3
                      : lead >= 0xC0 ? 2
                                     : 1;
  return need > back + 1 ? k - 1 : len;
}

// The lines of the open document fd that hold needle, as SearchDocument
// finds them in the whole, found window by window: each window holds whole
// lines (a line longer than a window is cut at a character) and, beyond
// its last, what a hit that begins on it may reach. Between windows meter
// (if any) may end the search. False when a read fails or charge refuses
// a buffer (then *refused).
bool SearchWindows(int fd, const Needle& needle, const SearchLimits& limits,
                   size_t maxLines, Charge& charge, Ending::Meter* meter,
                   bool* refused, std::vector<LineMatch>* lines) {
  Scratch& scratch = ThreadScratch();
  const size_t m = needle.Folded().size();
  // A hit in folded text spans up to three original bytes for each folded
  // one (U+212A KELVIN SIGN folds to "k").
  const size_t overlap = 3 * m + 4;
  const size_t window = std::max(limits.windowBytes, 2 * overlap);
  if (scratch.read.size() < window) {
    if (!charge.ForDocument(scratch.read, window)) {
      *refused = true;
      return false;
    }
    scratch.read.resize(window);
  }
  char* buf = scratch.read.data();
  lines->clear();
  int64_t lineFeeds = 0;  // before the window
  off_t at = 0;           // where the window begins
  for (;;) {
    if (meter != nullptr && meter->Due()) break;
    size_t len = 0;
    while (len < window) {
      ssize_t n =
          ::pread(fd, buf + len, window - len, at + static_cast<off_t>(len));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      len += static_cast<size_t>(n);
    }
    const bool last = len < window;
    size_t owned = len;
    size_t textLen = len;
    if (!last) {
      const size_t reach = window - overlap;
      const void* lf = ::memrchr(buf, '\n', reach);
      owned = lf != nullptr ? static_cast<const char*>(lf) - buf + 1
                            : WholeCharacters(buf, reach);
      if (owned == 0) owned = reach;
      textLen =
          std::max(owned, WholeCharacters(buf, std::min(len, owned + overlap)));
    }
    const std::string_view text(buf, textLen);
    const size_t want = maxLines - lines->size();
    std::vector<LineHits> found;
    const std::vector<Shift>* shifts = nullptr;
    // The owned lines' line feeds, counted in the same pass.
    size_t ownedFeeds = 0;
    if (needle.Missing(text, owned, &ownedFeeds)) {
      // Nothing here: one pass tells, as for most windows.
    } else if (needle.Unfolded(text)) {
      found = FindLines(text, m, want, [&](std::string_view t, size_t from) {
        return needle.FindUnfolded(t, from);
      });
    } else if (!needle.Absent(text)) {
      std::string_view folded;
      if (!FoldCharged(text, scratch, charge, &folded)) {
        *refused = true;
        return false;
      }
      found = FindLines(folded, m, want, [&](std::string_view t, size_t from) {
        return needle.FindFolded(t, from);
      });
      shifts = &scratch.shifts;
    }
    // Lines that begin past the owned ones are the next window's.
    size_t keep = 0;
    while (keep < found.size() &&
           (shifts ? OriginalOffset(*shifts, found[keep].lineStart, false)
                   : found[keep].lineStart) < owned)
      ++keep;
    found.resize(keep);
    std::vector<LineMatch> shown = Lines(
        found, shifts, limits.lineChars,
        [&](size_t from, size_t to) { return text.substr(from, to - from); });
    for (LineMatch& l : shown) {
      l.line += lineFeeds;
      lines->push_back(std::move(l));
    }
    // A file that grows as it is read is read no further than a whole one.
    if (last || lines->size() >= maxLines || at > limits.maxDocumentBytes)
      break;
    lineFeeds += static_cast<int64_t>(ownedFeeds);
    at += static_cast<off_t>(owned);
  }
  return true;
}

// Reads the document name and finds needle in it as read, without keeping
// it: folded into this thread's buffer only where the needle cannot be
// found in the text as written. The lines found, at most maxLines, in
// *lines; false when the document cannot be read (ReadDocument). The
// thread's buffers are charged to charge, which Done trims.
bool SearchDocument(int rootFd, const std::string& name, Known known,
                    const Needle& needle, const SearchLimits& limits,
                    size_t maxLines, Charge& charge, Ending::Meter* meter,
                    bool* tooLarge, bool* refused,
                    std::vector<LineMatch>* lines) {
  Scratch& scratch = ThreadScratch();
  size_t len = 0;
  FileStat stat;
  base::UniqueFd windowed;
  if (!ReadDocument(rootFd, name, known, limits.maxDocumentBytes, scratch.read,
                    &len, &stat, tooLarge, &charge, refused, &windowed,
                    limits.windowedAbove)) {
    return windowed && SearchWindows(windowed.Get(), needle, limits, maxLines,
                                     charge, meter, refused, lines);
  }
  const std::string_view bytes(scratch.read.data(), len);
  const auto original = [&](size_t from, size_t to) {
    return bytes.substr(from, to - from);
  };
  const size_t m = needle.Folded().size();
  if (needle.Missing(bytes)) {
    lines->clear();
  } else if (needle.Unfolded(bytes)) {
    *lines = Lines(FindLines(bytes, m, maxLines,
                             [&](std::string_view t, size_t from) {
                               return needle.FindUnfolded(t, from);
                             }),
                   nullptr, limits.lineChars, original);
  } else if (needle.Absent(bytes)) {
    lines->clear();
  } else {
    std::string_view folded;
    if (!FoldCharged(bytes, scratch, charge, &folded)) {
      *refused = true;
      return false;
    }
    *lines = Lines(FindLines(folded, m, maxLines,
                             [&](std::string_view t, size_t from) {
                               return needle.FindFolded(t, from);
                             }),
                   &scratch.shifts, limits.lineChars, original);
  }
  return true;
}

// A document that matched: its lines as shown when it was read for this
// search, or the kept content it was found in, whose lines are read back
// from the file.
struct Pending {
  size_t entry;  // index into the listing
  bool inName;
  std::vector<LineMatch> lines;
  std::vector<LineHits> hits;      // in the kept content
  std::shared_ptr<const Doc> doc;  // the kept content, nullptr for lines
};

// The listing's indices of its documents.
std::vector<size_t> Documents(const Listing& listing) {
  std::vector<size_t> docs;
  for (size_t i = 0; i < listing.files.size(); ++i) {
    if (listing.files[i].document) docs.push_back(i);
  }
  return docs;
}

// Whether what is kept of a document may stand for the file the walk saw:
// read with the same stat, and at least settle after the file's last
// change, since a rewrite within the clock's tick would keep the stat.
bool Current(const Doc* doc, const FileStat& now, int64_t settle) {
  return doc != nullptr && doc->stat == now &&
         doc->stat.mtime <= doc->readAt - settle &&
         doc->stat.ctime <= doc->readAt - settle;
}

// Whether kept content may stand for the file: current, with its text.
bool Usable(const Doc* doc, const FileStat& now, int64_t settle) {
  return Current(doc, now, settle) && doc->text;
}

}  // namespace

SearchIndex::SearchIndex(SearchLimits limits)
    : limits_(limits), gate_(limits.readBytes) {
  // Built now, so that no search waits for it.
  PrepareFolding();
}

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
    FileStat now;
    const FileStat* stat = e.statted ? &e.stat : nullptr;
    if (stat == nullptr && kept[k] != nullptr) {
      if (!StatNow(rootFd, e, &now)) continue;
      stat = &now;
    }
    if (stat != nullptr && (stat->size > limits_.maxDocumentBytes ||
                            Usable(kept[k].get(), *stat, settle)))
      continue;
    bool tooLarge = false;
    // A document scanned only keeps its scan when its text is read.
    const Doc* scanned =
        stat != nullptr && Current(kept[k].get(), *stat, settle) ? kept[k].get()
                                                                 : nullptr;
    std::shared_ptr<const Doc> doc = Load(rootFd, e.name, stat,
                                          limits_.maxDocumentBytes, &tooLarge,
                                          scanned);
    if (!doc) continue;
    // Changed since the listing was made: what a newer request read of it
    // (and the scan the index holds) stands, and is not replaced by the
    // same version read again.
    if (stat != nullptr && !(doc->stat == *stat)) continue;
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
  ::syscall(SYS_ioprio_set, base::kIoprioWhoProcess, static_cast<int>(tid),
            base::IoprioValue(base::kIoprioClassIdle, 0));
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

size_t SearchIndex::ReadPeak() const { return gate_.Peak(); }

size_t SearchIndex::CachedBytes() const {
  std::lock_guard lock(mu_);
  return cachedBytes_;
}

std::vector<std::shared_ptr<const SearchIndex::Doc>> SearchIndex::lookup(
    const Listing& listing, const std::vector<size_t>& docs) {
  std::vector<std::shared_ptr<const Doc>> kept(docs.size());
  std::lock_guard lock(mu_);
  for (size_t k = 0; k < docs.size(); ++k) {
    const std::string& name = listing.files[docs[k]].name;
    auto it = std::lower_bound(
        cache_.begin(), cache_.end(), name,
        [](const std::shared_ptr<const Doc>& d, const std::string& n) {
          return d->name < n;
        });
    if (it != cache_.end() && (*it)->name == name) kept[k] = *it;
  }
  return kept;
}

Scans SearchIndex::Scan(const std::string& root, const Listing& listing,
                        const std::vector<size_t>& entries, bool whole,
                        http::MemoryBudget* budget, const EachScan& each) {
  Scans out;
  out.truncated = listing.truncated;
  out.docs.resize(entries.size());
  std::vector<std::shared_ptr<const Doc>> kept =
      whole ? take(listing, entries) : lookup(listing, entries);
  base::UniqueFd rootDir(::open(root.empty() ? "." : root.c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int rootFd = rootDir.Get();
  if (rootFd < 0) return out;
  std::vector<std::shared_ptr<const Doc>> fresh(entries.size());
  std::atomic<bool> cut{false}, refused{false}, read{false};
  const int64_t settle = limits_.settle.count();
  ParallelFor(entries.size(), kSearchGrain, [&](size_t first, size_t last) {
    Scratch& scratch = ThreadScratch();
    Charge charge(scratch, &gate_, budget);
    for (size_t k = first; k < last && !refused.load(); ++k) {
      const Entry& e = listing.files[entries[k]];
      FileStat now;
      const FileStat* stat = e.statted ? &e.stat : nullptr;
      if (stat == nullptr && kept[k] != nullptr) {
        if (!StatNow(rootFd, e, &now)) continue;  // gone meanwhile
        stat = &now;
      }
      if (stat != nullptr && stat->size > limits_.maxDocumentBytes) {
        cut.store(true, std::memory_order_relaxed);
        out.docs[k] = {*stat, nullptr, true};  // while its stat stays
        continue;
      }
      if (stat != nullptr && Current(kept[k].get(), *stat, settle) &&
          kept[k]->scan) {
        out.docs[k] = {kept[k]->stat, kept[k]->scan, true};
        if (each) each(k, *out.docs[k].scan);
        continue;
      }
      auto doc = std::make_shared<Doc>();
      doc->name = e.name;
      doc->readAt = Now();
      size_t len = 0;
      bool tooLarge = false, refusedHere = false;
      if (!ReadDocument(rootFd, e.name, {stat, false}, limits_.maxDocumentBytes,
                        scratch.read, &len, &doc->stat, &tooLarge, &charge,
                        &refusedHere)) {
        if (tooLarge) cut.store(true, std::memory_order_relaxed);
        if (refusedHere) refused.store(true);
        continue;
      }
      // Scanned only: a search that wants the text reads it, and the
      // background reader keeps it after this answer.
      doc->text = false;
      doc->scan = std::make_shared<const NoteScan>(
          ScanNote(std::string_view(scratch.read.data(), len)));
      out.docs[k] = {doc->stat, doc->scan, Current(doc.get(), doc->stat, settle)};
      if (each) each(k, *doc->scan);
      fresh[k] = std::move(doc);
      read.store(true, std::memory_order_relaxed);
    }
  });
  if (refused.load()) {
    out.refused = true;
    return out;
  }
  if (cut.load()) out.truncated = true;
  keep(fresh);
  // The text of what was read is kept for searches after the answer, at
  // the lowest priority.
  if (whole && read.load()) WarmInBackground(root, listing);
  return out;
}

SearchResult SearchIndex::Search(const std::string& root,
                                 const Listing& listing, std::string_view query,
                                 Keep keep, http::MemoryBudget* budget,
                                 const SearchStop* stop) {
  bool readAny = false;
  SearchResult result = find(root, listing, query, budget, stop, &readAny);
  if (result.refused || (stop != nullptr && stop->Cancelled())) return result;
  if (readAny) {
    if (keep == Keep::kBeforeReturning) {
      Warm(root, listing);
    } else {
      WarmInBackground(root, listing);
    }
  }
  return result;
}

SearchResult SearchIndex::find(const std::string& root, const Listing& listing,
                               std::string_view query,
                               http::MemoryBudget* budget,
                               const SearchStop* stop, bool* readAny) {
  SearchResult result;
  Ending ending(stop, limits_.cpuTime.count());
  result.truncated = listing.truncated;
  const Needle needle(query);
  const std::string& q = needle.Folded();
  if (q.empty()) return result;

  const std::vector<size_t> docs = Documents(listing);
  std::vector<std::shared_ptr<const Doc>> kept = take(listing, docs);

  base::UniqueFd rootDir(::open(root.empty() ? "." : root.c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int rootFd = rootDir.Get();
  if (rootFd < 0) return result;

  const size_t pieces = (docs.size() + kSearchGrain - 1) / kSearchGrain;
  std::vector<std::vector<Pending>> found(pieces);
  // Matches per finished piece, -1 while it runs: a piece is skipped once
  // the pieces before it hold more matches than can be given.
  std::vector<std::atomic<int>> matched(pieces);
  for (auto& m : matched) m.store(-1, std::memory_order_relaxed);
  std::atomic<bool> cut{false}, read{false}, refused{false};
  const int64_t settle = limits_.settle.count();
  const size_t maxLines = limits_.maxLines + 1;  // one more tells of more
  const auto findFolded = [&](std::string_view text, size_t from) {
    return needle.FindFolded(text, from);
  };

  ParallelFor(docs.size(), kSearchGrain, [&](size_t first, size_t last) {
    const size_t piece = first / kSearchGrain;
    size_t before = 0;
    for (size_t p = 0; p < piece; ++p) {
      int m = matched[p].load(std::memory_order_acquire);
      if (m > 0) before += static_cast<size_t>(m);
    }
    if (before > limits_.maxResults || refused.load()) {
      cut.store(true, std::memory_order_relaxed);
      matched[piece].store(0, std::memory_order_release);
      return;
    }
    std::vector<Pending>& out = found[piece];
    Charge charge(ThreadScratch(), &gate_, budget);
    Ending::Meter meter(ending);
    for (size_t k = first; k < last; ++k) {
      if (meter.Due()) {
        cut.store(true, std::memory_order_relaxed);
        break;
      }
      const Entry& e = listing.files[docs[k]];
      // Kept content stands for the file only under its stat; a document
      // read anew needs none.
      FileStat now;
      const FileStat* stat = e.statted ? &e.stat : nullptr;
      if (stat == nullptr && kept[k] != nullptr) {
        if (!StatNow(rootFd, e, &now)) continue;  // gone meanwhile
        stat = &now;
      }
      if (stat != nullptr && stat->size > limits_.maxDocumentBytes) {
        cut.store(true, std::memory_order_relaxed);
        continue;
      }
      std::string& name = ThreadScratch().name;
      const bool inName =
          needle.FindFolded(
              std::string_view(name.data(), FoldInto(e.name, name)), 0) !=
          std::string_view::npos;
      if (stat != nullptr && Usable(kept[k].get(), *stat, settle)) {
        std::vector<LineHits> hits =
            FindLines(kept[k]->folded, q.size(), maxLines, findFolded);
        if (inName || !hits.empty())
          out.push_back({docs[k], inName, {}, std::move(hits), kept[k]});
        continue;
      }
      read.store(true, std::memory_order_relaxed);
      bool tooLarge = false, refusedHere = false;
      std::vector<LineMatch> lines;
      if (!SearchDocument(rootFd, e.name, {stat, !e.statted}, needle, limits_,
                          maxLines, charge, &meter, &tooLarge, &refusedHere,
                          &lines)) {
        if (tooLarge) cut.store(true, std::memory_order_relaxed);
        if (refusedHere) {
          refused.store(true);
          break;
        }
        continue;
      }
      if (inName || !lines.empty())
        out.push_back({docs[k], inName, std::move(lines), {}, nullptr});
    }
    matched[piece].store(static_cast<int>(out.size()),
                         std::memory_order_release);
  });
  *readAny = read.load();
  if (refused.load()) {
    result.refused = true;
    return result;
  }
  if (ending.Cancelled()) {
    result.stopped = true;
    return result;
  }

  std::vector<Pending> pending;
  for (auto& piece : found) {
    for (Pending& p : piece) pending.push_back(std::move(p));
  }
  if (pending.size() > limits_.maxResults || cut.load()) {
    result.truncated = true;
    if (pending.size() > limits_.maxResults) pending.resize(limits_.maxResults);
  }

  // The lines found in kept content as they stand in the file: read back
  // where the content kept is still the file's, else the document is
  // searched again as it is now.
  std::vector<Found> results(pending.size());
  std::vector<char> given(pending.size(), 0);
  std::atomic<bool> moreLines{false};
  ParallelFor(pending.size(), kSnippetGrain, [&](size_t first, size_t last) {
    std::string region;
    Charge charge(ThreadScratch(), &gate_, budget);
    for (size_t i = first; i < last; ++i) {
      if (stop != nullptr && stop->Cancelled()) break;
      Pending& p = pending[i];
      const Entry& e = listing.files[p.entry];
      if (p.doc != nullptr) {
        base::UniqueFd fd(
            ::openat(rootFd, e.name.c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd.Get() < 0) continue;  // gone
        struct stat st;
        const bool same = ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) &&
                          StatOf(st) == p.doc->stat;
        if (same) {
          p.lines = Lines(
              p.hits, &p.doc->shifts, limits_.lineChars,
              [&](size_t from, size_t to) {
                region.resize(to - from);
                ssize_t n = ::pread(fd.Get(), region.data(), region.size(),
                                    static_cast<off_t>(from));
                return std::string_view(region.data(),
                                        n > 0 ? static_cast<size_t>(n) : 0);
              });
        }
        if (!same || p.lines.size() != p.hits.size()) {
          // Changed since it was searched: search it again as it is now.
          bool tooLarge = false, refusedHere = false;
          if (!SearchDocument(rootFd, e.name, {}, needle, limits_, maxLines,
                              charge, nullptr, &tooLarge, &refusedHere,
                              &p.lines)) {
            if (refusedHere) refused.store(true);
            continue;
          }
          if (p.lines.empty() && !p.inName) continue;
        }
      }
      if (p.lines.size() > limits_.maxLines) {
        p.lines.resize(limits_.maxLines);
        moreLines.store(true, std::memory_order_relaxed);
      }
      results[i] = {e.name, p.inName, std::move(p.lines)};
      given[i] = 1;
    }
  });
  if (refused.load()) {
    result.refused = true;
    return result;
  }
  if (moreLines.load()) result.truncated = true;
  if (ending.Ended() || (stop != nullptr && stop->Cancelled())) {
    result.stopped = true;
    result.truncated = true;
  }
  for (size_t i = 0; i < results.size(); ++i) {
    if (given[i]) result.results.push_back(std::move(results[i]));
  }
  return result;
}

}  // namespace scribbet::files
