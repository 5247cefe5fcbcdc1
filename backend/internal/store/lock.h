#pragma once

// The lock that makes the change of one document (a save taking its place,
// or its removal) and the check of what it holds before that one step, in
// this process and in any other serving the same folder: an advisory lock
// (flock) on a hidden, empty file beside the document (LockName). The
// document itself is never locked, so other programs' use of it is not
// affected.
//
// The lock file exists only while its lock is held: the holder removes it
// as it lets go, and a taker that finds it locked a file no longer under
// that name tries again. A process that dies holding the lock loses it with
// its descriptors, so a lock file it leaves behind blocks no one; the next
// holder removes it, and so does the sweep of leftovers. A non-empty file
// under the name is not one of these and is never removed, only locked.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "backend/platform/base/error.h"

namespace scribbet::store {

// How long a taker waits for another holder before giving up (kBusy). A
// holder keeps the lock for a check and a rename, a few milliseconds.
inline constexpr std::chrono::milliseconds kLockWait{10'000};

class DocumentLock {
 public:
  DocumentLock() = default;  // holds nothing
  ~DocumentLock() { Release(); }
  DocumentLock(DocumentLock&& o) noexcept { *this = std::move(o); }
  DocumentLock& operator=(DocumentLock&& o) noexcept;
  DocumentLock(const DocumentLock&) = delete;
  DocumentLock& operator=(const DocumentLock&) = delete;

  // Takes the lock of the document named name (a last element) in the
  // directory open as dirfd, waiting at most wait for another holder to let
  // go; blocks the calling thread meanwhile. Fails with kBusy when the wait
  // ran out, or with the errno of making the lock file (a read-only folder,
  // no permission): nothing else can change the document through this lock
  // then either.
  base::Error Take(int dirfd, std::string_view name,
                   std::chrono::milliseconds wait = kLockWait);
  // Removes the lock file and lets the lock go; nothing when none is held.
  void Release();
  bool Held() const { return fd_ >= 0; }

 private:
  int dirfd_ = -1;
  std::string name_;  // the lock file's
  int fd_ = -1;
  bool remove_ = false;  // an empty file: one of ours
};

// The failure err of Take for the document at path (whose last element is
// name), as op ("write", "remove") of it failed: "write /n/a.md: lock file
// .a.md.lock: is a directory", so that the file in the way is named. Keeps
// err's errno.
base::Error LockFailure(std::string_view op, std::string_view path,
                        std::string_view name, const base::Error& err);

// Removes the lock file named name in dirfd (or at the path name, with
// AT_FDCWD) when no one holds its lock, as a taker would; true when it did.
// For the sweep of leftovers.
bool RemoveStaleLock(int dirfd, std::string_view name);

}  // namespace scribbet::store
