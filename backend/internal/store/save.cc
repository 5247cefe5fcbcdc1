#include "backend/internal/store/save.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/internal/store/commit.h"
#include "backend/internal/store/document.h"
#include "backend/internal/store/replacement.h"
#include "backend/platform/http/blocking.h"
#include "backend/platform/http/budget.h"

namespace scribbet::store {

namespace {

// The first read of each piece of a body, once bytes are there: a piece
// that comes in short is written from it as it is.
constexpr size_t kProbeBytes = 4096;
// Full-size buffers kept between saves, so that a fast upload does not map
// and fault in a fresh one for every piece.
constexpr size_t kKeptBuffers = 8;

base::Error TooLarge() {
  return base::Error(base::ErrorKind::kTooLarge, "request body too large");
}

base::Error Busy() {
  return base::Error(base::ErrorKind::kBusy,
                     "server busy: the memory for request bodies is in use");
}

SaveOutcome Outcome(SaveOutcome::Kind kind, base::Error cause,
                    bool bodyUnread = false) {
  SaveOutcome out;
  out.kind = kind;
  out.cause = std::move(cause);
  out.bodyUnread = bodyUnread;
  return out;
}

// Buffers of kSaveBufferBytes, shared by every thread.
class BufferPool {
 public:
  std::unique_ptr<char[]> Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        std::unique_ptr<char[]> b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::make_unique_for_overwrite<char[]>(kSaveBufferBytes);
  }
  void Give(std::unique_ptr<char[]> b) {
    std::lock_guard lock(mu_);
    if (free_.size() < kKeptBuffers) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

BufferPool& Buffers() {
  static BufferPool* pool = new BufferPool;
  return *pool;
}

// A buffer of size bytes, from the pool when it is full-size.
class Buffer {
 public:
  explicit Buffer(size_t size)
      : size_(size),
        buf_(size == kSaveBufferBytes
                 ? Buffers().Take()
                 : std::make_unique_for_overwrite<char[]>(size)) {}
  ~Buffer() {
    if (size_ == kSaveBufferBytes) Buffers().Give(std::move(buf_));
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  char* data() { return buf_.get(); }

 private:
  size_t size_;
  std::unique_ptr<char[]> buf_;
};

// How far a body has come, read by read.
struct BodyProgress {
  BodyProgress(int64_t length, size_t most) : announced(length), limit(most) {}

  // Takes in one read's result and gives the bytes it brought. Sets err
  // when the body failed or passed the limit, ended when it is all in (an
  // announced length reached needs no further read to tell).
  size_t Took(http::ReadResult res) {
    total += res.n;
    if (total > limit) {
      err = TooLarge();
    } else if (res.err) {
      err = std::move(res.err);
    } else if (res.n == 0 ||
               (announced >= 0 && total == static_cast<uint64_t>(announced))) {
      ended = true;
    }
    return res.n;
  }

  const int64_t announced;
  const size_t limit;
  uint64_t total = 0;
  bool ended = false;
  base::Error err;
};

}  // namespace

// GCC 12 at -O2 takes the frame's own deallocation at the end of this
// coroutine for a mismatched delete (the frame's allocator is the one
// operator new of the same class); the warning is false here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
http::Awaitable<SaveOutcome> SaveBody(std::string path, http::Request& r,
                                      size_t limit, Precondition precondition) {
  using Kind = SaveOutcome::Kind;
  http::Body& body = *r.body;
  const int64_t announced = body.Length();
  if (announced > 0 && static_cast<uint64_t>(announced) > limit)
    co_return Outcome(Kind::kBodyError, TooLarge(), true);

  const bool createOnly = precondition.CreateOnly();
  if (precondition.Any()) {
    // A precondition that fails already is refused before the body is read;
    // the one that counts is judged again once the body is whole.
    const Verdict early = co_await http::RunBlocking(
        [&] { return Judge(precondition, StateAt(path)); });
    if (early == Verdict::kTaken) {
      co_return Outcome(Kind::kTaken,
                        base::Error::PathError("create", path, EEXIST), true);
    }
    if (early == Verdict::kFailed)
      co_return Outcome(Kind::kFailed, base::Error("precondition failed"),
                        true);
  }

  // The most a piece of this body can need: one byte more than an announced
  // length shows the end in the same read.
  size_t most = kSaveBufferBytes;
  if (announced >= 0 && static_cast<uint64_t>(announced) < most)
    most = static_cast<size_t>(announced) + 1;
  // Refused at once, before any byte is read, when the first piece could
  // not be held.
  const size_t first =
      announced >= 0 ? std::min(static_cast<size_t>(announced), kProbeBytes)
                     : kProbeBytes;
  if (r.budget != nullptr && r.budget->Limit() - r.budget->Used() < first)
    co_return Outcome(Kind::kBusy, Busy(), true);

  Replacement file;
  BodyProgress progress(announced, limit);
  base::Error writeErr;
  bool busy = false;
  // How much the next piece may take when its first bytes fill the first
  // read: twice what the last burst brought, so that a client holds no more
  // of the budget while it stalls than about twice what it just sent.
  size_t next = 2 * kProbeBytes;
  // The piece that ends the body is written on the way to the commit, in
  // the same trip to the blocking pool; its lease and buffer are held till
  // then.
  http::BudgetLease lastLease;
  std::unique_ptr<Buffer> lastBuf;
  std::string_view lastPiece;
  while (!progress.ended && !progress.err) {
    // Waits for the client holding nothing: no buffer, no lease.
    if (base::Error err = co_await body.Wait()) {
      progress.Took(http::ReadResult{0, std::move(err)});
      break;
    }
    // Bytes are there (or the end): the first read of a piece takes a
    // small buffer under a lease, and gives back what it did not fill.
    const size_t want =
        announced >= 0
            ? static_cast<size_t>(std::min<uint64_t>(
                  kProbeBytes,
                  static_cast<uint64_t>(announced) - progress.total))
            : kProbeBytes;
    http::BudgetLease lease = http::BudgetLease::Take(r.budget, want);
    if (!lease) {
      busy = true;
      break;
    }
    auto buf = std::make_unique<Buffer>(want);
    const size_t n = progress.Took(
        co_await body.Read(std::span<char>(buf->data(), want)));
    if (progress.err || n == 0) break;
    if (writeErr) continue;  // after a failed write the rest is only drained

    // A first read that came full while more is to come gathers a larger
    // piece while more keeps coming.
    const bool more = n == kProbeBytes && !progress.ended;
    const size_t size = more ? std::min(most, next) : n;
    if (!lease.Resize(size)) {
      busy = true;
      break;
    }
    std::string_view piece(buf->data(), n);
    if (more && size > n) {
      auto big = std::make_unique<Buffer>(size);
      std::memcpy(big->data(), buf->data(), n);
      buf = std::move(big);
      size_t fill = n;
      while (fill < size && !progress.ended && !progress.err) {
        const size_t room = size - fill;
        const size_t got = progress.Took(
            co_await body.Read(std::span<char>(buf->data() + fill, room)));
        fill += got;
        // Short: nothing more is waiting now, so write what is here.
        if (got < room) break;
      }
      piece = std::string_view(buf->data(), fill);
      next = std::min(kSaveBufferBytes, 2 * std::max(fill, kProbeBytes));
    } else {
      next = std::max(2 * kProbeBytes, 2 * n);
    }
    if (progress.err) break;
    if (progress.ended) {
      lastLease = std::move(lease);
      lastBuf = std::move(buf);
      lastPiece = piece;
      break;
    }
    writeErr = co_await http::RunBlocking([&]() -> base::Error {
      if (!file.Begun()) {
        if (base::Error err = file.Begin(path, createOnly)) return err;
      }
      return file.Append(piece);
    });
  }

  if (progress.err || busy) {
    if (file.Begun()) co_await http::RunBlocking([&] { file.Abort(); });
    if (busy) co_return Outcome(Kind::kBusy, Busy(), true);
    co_return Outcome(Kind::kBodyError, std::move(progress.err), true);
  }
  if (writeErr) co_return Outcome(Kind::kWriteError, std::move(writeErr));
  co_return co_await Commit(file, precondition, [&]() -> base::Error {
    // An empty body, or one of a single piece: the file is made now.
    if (!file.Begun()) {
      if (base::Error err = file.Begin(path, createOnly)) return err;
    }
    base::Error err =
        lastPiece.empty() ? base::Error() : file.Append(lastPiece);
    lastPiece = {};
    lastBuf.reset();
    lastLease.Reset();
    return err;
  });
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace scribbet::store
