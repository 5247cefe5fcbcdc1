#include "backend/internal/store/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "backend/internal/store/temp_name.h"

namespace scribbet::store {

namespace {

using Clock = std::chrono::steady_clock;

// The first and the longest pause between tries at a held lock.
constexpr std::chrono::microseconds kFirstPause{50};
constexpr std::chrono::microseconds kLongestPause{5'000};

int OpenLockFile(int dirfd, const std::string& name) {
  for (;;) {
    // Read-only is enough for flock, and lets instances run by other users
    // who may read the file take the same lock. Never through a link.
    int fd = ::openat(
        dirfd, name.c_str(),
        O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK,
        0644);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Whether the open fd is still the file dirfd holds under name.
bool StillNamed(int fd, int dirfd, const std::string& name, struct stat* st) {
  struct stat named;
  return ::fstat(fd, st) == 0 &&
         ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == st->st_dev && named.st_ino == st->st_ino;
}

}  // namespace

DocumentLock& DocumentLock::operator=(DocumentLock&& o) noexcept {
  if (this != &o) {
    Release();
    dirfd_ = std::exchange(o.dirfd_, -1);
    name_ = std::move(o.name_);
    fd_ = std::exchange(o.fd_, -1);
    remove_ = std::exchange(o.remove_, false);
  }
  return *this;
}

base::Error DocumentLock::Take(int dirfd, std::string_view name,
                               std::chrono::milliseconds wait) {
  Release();
  std::string lockName = LockName(name);
  const Clock::time_point deadline = Clock::now() + wait;
  std::chrono::microseconds pause = kFirstPause;
  for (;;) {
    int fd = OpenLockFile(dirfd, lockName);
    if (fd < 0) return base::Error::FromErrno(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      ::close(fd);
      if (err != EWOULDBLOCK && err != EINTR)
        return base::Error::FromErrno(err);
      if (Clock::now() >= deadline) {
        return base::Error(base::ErrorKind::kBusy,
                           "the document is locked by another save");
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kLongestPause);
      continue;
    }
    struct stat st;
    if (StillNamed(fd, dirfd, lockName, &st)) {
      dirfd_ = dirfd;
      name_ = std::move(lockName);
      fd_ = fd;
      remove_ = S_ISREG(st.st_mode) && st.st_size == 0;
      return {};
    }
    // Its holder removed the file as it let go: take the one there now.
    ::close(fd);
  }
}

void DocumentLock::Release() {
  if (fd_ < 0) return;
  // Removed while still held, so that whoever locked the file meanwhile
  // finds it gone and takes the next one.
  if (remove_) ::unlinkat(dirfd_, name_.c_str(), 0);
  ::close(fd_);
  fd_ = -1;
  dirfd_ = -1;
  remove_ = false;
}

base::Error LockFailure(std::string_view op, std::string_view path,
                        std::string_view name, const base::Error& err) {
  if (err.Errno() == 0) {
    return base::Error(err.Kind(), std::string(op) + " " + std::string(path) +
                                       ": " + err.Message());
  }
  return base::Error::PathError(
      op, std::string(path) + ": lock file " + LockName(name), err.Errno());
}

bool RemoveStaleLock(int dirfd, std::string_view name) {
  std::string lockName(name);
  int fd = ::openat(dirfd, lockName.c_str(),
                    O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  bool removed = false;
  struct stat st;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      StillNamed(fd, dirfd, lockName, &st) && S_ISREG(st.st_mode) &&
      st.st_size == 0) {
    removed = ::unlinkat(dirfd, lockName.c_str(), 0) == 0;
  }
  ::close(fd);
  return removed;
}

}  // namespace scribbet::store
