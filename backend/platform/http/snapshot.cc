#include "backend/platform/http/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace scribbet::http {

namespace {

struct Pipe {
  int rfd = -1;
  int wfd = -1;
  size_t capacity = 0;
};

// Empty pipes kept for reuse on each thread, so a snapshot costs no pipe
// creation once warm. A snapshot may end on another thread than it began:
// each list is only touched by its own thread.
constexpr size_t kSparePipes = 8;

std::vector<Pipe>& Spares() {
  thread_local std::vector<Pipe> spares;
  return spares;
}

void Close(const Pipe& p) {
  ::close(p.rfd);
  ::close(p.wfd);
}

bool Acquire(Pipe& p) {
  auto& spares = Spares();
  if (!spares.empty()) {
    p = spares.back();
    spares.pop_back();
    return true;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  p.rfd = fds[0];
  p.wfd = fds[1];
  // A smaller pipe than asked for (a system limit) only takes fewer files.
  ::fcntl(p.wfd, F_SETPIPE_SZ, static_cast<int>(FileSnapshot::kMaxBytes));
  int cap = ::fcntl(p.wfd, F_GETPIPE_SZ);
  p.capacity = cap > 0 ? static_cast<size_t>(cap) : 0;
  return true;
}

}  // namespace

FileSnapshot::~FileSnapshot() { release(); }

FileSnapshot::FileSnapshot(FileSnapshot&& other) noexcept
    : rfd_(std::exchange(other.rfd_, -1)),
      wfd_(std::exchange(other.wfd_, -1)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)) {}

FileSnapshot& FileSnapshot::operator=(FileSnapshot&& other) noexcept {
  if (this != &other) {
    release();
    rfd_ = std::exchange(other.rfd_, -1);
    wfd_ = std::exchange(other.wfd_, -1);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool FileSnapshot::Take(int fd, size_t maxBytes, int64_t knownSize) {
  release();
  Pipe p;
  if (!Acquire(p)) return false;
  size_t limit = std::min(maxBytes, std::min(p.capacity, kMaxBytes));
  loff_t off = 0;
  size_t held = 0;
  bool ok = false;
  for (;;) {
    // One byte more than the room left tells a longer file from one that
    // fills the limit exactly.
    ssize_t n =
        ::splice(fd, &off, p.wfd, nullptr, limit - held + 1, SPLICE_F_NONBLOCK);
    if (n > 0) {
      held += static_cast<size_t>(n);
      if (held > limit) break;
      // One call that asked for more than the known size, with room to
      // spare in the pipe, gave exactly that size: the end was reached.
      if (knownSize >= 0 && held == static_cast<size_t>(knownSize) &&
          static_cast<size_t>(n) == held && held < limit) {
        ok = true;
        break;
      }
      continue;
    }
    if (n == 0) {
      ok = true;
      break;
    }
    if (errno != EINTR) break;
  }
  rfd_ = p.rfd;
  wfd_ = p.wfd;
  capacity_ = p.capacity;
  size_ = static_cast<int64_t>(held);
  if (!ok) release();
  return ok;
}

void FileSnapshot::release() {
  if (rfd_ < 0) return;
  Pipe p{rfd_, wfd_, capacity_};
  auto& spares = Spares();
  if (size_ == 0 && p.capacity > 0 && spares.size() < kSparePipes) {
    spares.push_back(p);
  } else {
    Close(p);
  }
  rfd_ = wfd_ = -1;
  capacity_ = 0;
  size_ = 0;
}

}  // namespace scribbet::http
