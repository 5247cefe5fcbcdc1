#include "backend/platform/http/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace scribbet::http {

namespace {

thread_local PipeSource* tPipeSource = nullptr;

}  // namespace

PipeSource* PipeSource::ThisThread() { return tPipeSource; }

void PipeSource::SetThisThread(PipeSource* source) { tPipeSource = source; }

bool MakeSnapshotPipe(Pipe& p) {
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

void ClosePipe(const Pipe& p) {
  if (p.rfd >= 0) ::close(p.rfd);
  if (p.wfd >= 0) ::close(p.wfd);
}

FileSnapshot::~FileSnapshot() { release(); }

FileSnapshot::FileSnapshot(FileSnapshot&& other) noexcept
    : source_(other.source_),
      pipe_(std::exchange(other.pipe_, Pipe{})),
      size_(std::exchange(other.size_, 0)) {}

FileSnapshot& FileSnapshot::operator=(FileSnapshot&& other) noexcept {
  if (this != &other) {
    release();
    source_ = other.source_;
    pipe_ = std::exchange(other.pipe_, Pipe{});
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool FileSnapshot::Take(int fd, size_t maxBytes, int64_t knownSize) {
  release();
  Pipe p;
  if (!(source_ != nullptr ? source_->TakePipe(p) : MakeSnapshotPipe(p))) {
    return false;
  }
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
  pipe_ = p;
  size_ = static_cast<int64_t>(held);
  if (!ok) release();
  return ok;
}

void FileSnapshot::release() {
  if (pipe_.rfd < 0) return;
  // A pipe that still holds bytes can not serve another snapshot.
  if (size_ == 0 && pipe_.capacity > 0 && source_ != nullptr) {
    source_->GivePipe(pipe_);
  } else {
    ClosePipe(pipe_);
  }
  pipe_ = Pipe{};
  size_ = 0;
}

}  // namespace scribbet::http
