#include "backend/internal/store/replacement.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include "backend/internal/store/document.h"
#include "backend/internal/store/exclusive.h"
#include "backend/internal/store/lock.h"
#include "backend/internal/store/temp_name.h"
#include "backend/platform/base/fd.h"

namespace scribbet::store {

namespace {

// Symbolic links followed before giving up, as the kernel does (ELOOP).
constexpr int kMaxLinkHops = 40;
// Tries at a fresh temporary name when one is taken.
constexpr int kTempNameTries = 100;

bool HasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

int CloseFd(int fd) {
  // Linux releases the descriptor even when close reports EINTR.
  int rc = ::close(fd);
  return (rc < 0 && errno != EINTR) ? errno : 0;
}

// The errno of a failed write of all of data, 0 when it was all written; a
// write that took nothing without a cause counts as EIO.
int WriteFull(int fd, std::string_view data) {
  const base::Error err = base::WriteAll(fd, data);
  if (!err) return 0;
  return err.Errno() != 0 ? err.Errno() : EIO;
}

// The final target of path after following symbolic links, and the lstat of
// it in *info; *err is 0 when it exists, else lstat's errno. When a link
// cannot be followed (a loop, an unreadable link or directory) the result is
// path itself, so that the open that follows reports why on the named path.
std::string ResolveLinks(const std::string& path, struct stat* info, int* err) {
  std::string cur = path;
  std::vector<char> buf(256);
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    if (::lstat(cur.c_str(), info) != 0) {
      *err = errno;
      return *err == ENOENT ? cur : path;
    }
    if (!S_ISLNK(info->st_mode)) {
      *err = 0;
      return cur;
    }
    ssize_t n;
    for (;;) {
      n = ::readlink(cur.c_str(), buf.data(), buf.size());
      if (n < 0 || static_cast<size_t>(n) < buf.size()) break;
      buf.resize(buf.size() * 2);
    }
    if (n <= 0) break;
    std::string next(buf.data(), static_cast<size_t>(n));
    if (next[0] != '/') {
      // Relative to the directory that holds the link.
      size_t slash = cur.rfind('/');
      if (slash != std::string::npos) next.insert(0, cur, 0, slash + 1);
    }
    cur = std::move(next);
  }
  *err = ELOOP;
  return path;
}

// The replacements whose temporary files exist, for
// RemoveUnfinishedReplacements. Never destroyed: a thread may still finish
// a save while the process ends.
struct Unfinished {
  std::mutex mu;
  Replacement* head = nullptr;
  bool closed = false;  // after RemoveUnfinishedReplacements
};
Unfinished& UnfinishedList() {
  static Unfinished* list = new Unfinished;
  return *list;
}

}  // namespace

base::Error Replacement::Begin(const std::string& path, bool createOnly) {
  path_ = path;
  createOnly_ = createOnly;
  if (HasNul(path)) return base::Error::PathError("open", path, EINVAL);
  // The whole path obeys the system's bound, as an open of it would: what
  // is saved can be read back by its name.
  if (path.size() >= PATH_MAX)
    return base::Error::PathError("open", path, ENAMETOOLONG);

  std::string target = path;
  if (!createOnly) {
    struct stat info;
    int lstatErr = 0;
    target = ResolveLinks(path, &info, &lstatErr);
    bool exists = lstatErr == 0;
    if (exists && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
      return NotRegularFile(path, info.st_mode);
    if (lstatErr == 0) {
      // The existing document must take a write, as writing in place would
      // need: a directory, a read-only file or file system fail here with
      // the cause an open for writing gives.
      if (S_ISDIR(info.st_mode))
        return base::Error::PathError("open", path, EISDIR);
      if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        if (errno != ENOENT) return base::Error::PathError("open", path, errno);
        exists = false;  // removed meanwhile: create it
      }
    } else if (lstatErr != ENOENT) {
      // The name cannot be looked at: the open says why. O_NONBLOCK: should
      // it be a FIFO, the open does not wait for a reader.
      int fd =
          ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) {
        if (errno != ENOENT) return base::Error::PathError("open", path, errno);
        exists = false;  // removed meanwhile: create it
      } else {
        bool statted = ::fstat(fd, &info) == 0;
        int statErr = errno;
        ::close(fd);
        if (!statted) return base::Error::PathError("open", path, statErr);
        if (S_ISDIR(info.st_mode))
          return base::Error::PathError("open", path, EISDIR);
        if (!S_ISREG(info.st_mode)) return NotRegularFile(path, info.st_mode);
        exists = true;
      }
    }
    existed_ = exists;
    if (exists) {
      mode_ = info.st_mode & 07777;
      uid_ = info.st_uid;
      gid_ = info.st_gid;
    }
  }

  // The folder, held open for the rest of the replacement; a folder that
  // cannot be reached fails as the open of the temporary file would (one
  // that cannot be read is opened for its names only, as creating a file
  // in it needs no more).
  PathParts parts = SplitPath(target);
  dirPath_ = std::move(parts.dir);
  name_ = std::move(parts.name);
  // Readable where it may be, so that the same descriptor flushes it.
  dirfd_ = ::open(dirPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  dirReadable_ = dirfd_ >= 0;
  if (!dirReadable_)
    dirfd_ = ::open(dirPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd_ < 0) return base::Error::PathError("open", path, errno);
  if (::fstat(dirfd_, &dir_) != 0) {
    int err = errno;
    closeFolder();
    return base::Error::PathError("open", path, err);
  }

  for (int attempt = 0; attempt < kTempNameTries && fd_ < 0; ++attempt) {
    temp_ = TempName(name_, NextSalt());
    fd_ = ::openat(dirfd_, temp_.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd_ < 0 && errno != EEXIST)
      return base::Error::PathError("open", path, errno);
  }
  if (fd_ < 0) return base::Error::PathError("open", path, EEXIST);

  Unfinished& list = UnfinishedList();
  std::lock_guard lock(list.mu);
  if (list.closed) {
    ::close(fd_);
    fd_ = -1;
    ::unlinkat(dirfd_, temp_.c_str(), 0);
    return base::Error::PathError("open", path, ECANCELED);
  }
  next_ = list.head;
  if (next_ != nullptr) next_->prev_ = this;
  list.head = this;
  listed_ = true;
  return {};
}

base::Error Replacement::Append(std::string_view data) {
  if (fd_ < 0) return base::Error::PathError("write", path_, EBADF);
  if (int err = WriteFull(fd_, data)) return fail("write", err);
  digest_.Add(data);
  synced_ = false;
  return {};
}

base::Error Replacement::Finish() {
  if (fd_ < 0) return base::Error::PathError("write", path_, EBADF);
  if (!tag_.empty()) return {};
  if (existed_) {
    // Keep the document's owner where this process may set it, then its
    // permission bits (after chown, which may clear set-id bits).
    const bool chown = uid_ != ::geteuid() || gid_ != ::getegid();
    if (chown && ::fchown(fd_, uid_, gid_) != 0 && errno != EPERM)
      return fail("write", errno);
    // Most often the mode is what the file was made with: a change of it is
    // one more entry in the file system's journal.
    struct stat st;
    if ((chown || ::fstat(fd_, &st) != 0 || (st.st_mode & 07777) != mode_) &&
        ::fchmod(fd_, mode_) != 0) {
      return fail("write", errno);
    }
  }
  tag_ = digest_.Finish();
  return {};
}

void Replacement::StartSync() {
  if (fd_ >= 0) ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

base::Error Replacement::Sync() {
  if (fd_ < 0) return base::Error::PathError("write", path_, EBADF);
  if (synced_) return {};
  if (::fsync(fd_) != 0) return fail("write", errno);
  synced_ = true;
  return {};
}

base::Error Replacement::Install(bool* taken) {
  *taken = false;
  if (fd_ < 0) return base::Error::PathError("write", path_, EBADF);
  int cerr = CloseFd(fd_);
  fd_ = -1;
  if (cerr != 0) return fail("close", cerr);
  // A folder renamed or removed since Begin: the name asked for is not
  // where this file would land.
  struct stat named;
  if (::stat(dirPath_.c_str(), &named) != 0 || named.st_dev != dir_.st_dev ||
      named.st_ino != dir_.st_ino) {
    return fail("write", ENOENT);
  }
  int err = 0;
  if (createOnly_) {
    err = RenameIfFree(dirfd_, temp_, name_);
  } else if (::renameat(dirfd_, temp_.c_str(), dirfd_, name_.c_str()) != 0) {
    err = errno;
  }
  if (err == EEXIST && createOnly_) {
    *taken = true;
    static_cast<void>(fail("create", err));
    return base::Error::PathError("create", path_, EEXIST);
  }
  if (err != 0) return fail("write", err);
  unlist();  // the temporary name is gone
  return {};
}

base::Error Replacement::SyncFolder() const {
  // A folder that cannot be opened for reading (mode -wx) or a file system
  // without directory fsync leaves the replace done but unflushed; there is
  // nothing better to do then.
  if (!dirReadable_) return {};
  if (::fsync(dirfd_) != 0 && errno != EINVAL && errno != ENOTSUP)
    return base::Error::PathError("write", path_, errno);
  return {};
}

base::Error Replacement::Commit() {
  if (base::Error err = Finish()) return err;
  if (base::Error err = Sync()) return err;
  DocumentLock lock;
  if (base::Error err = lock.Take(dirfd_, name_);
      err.Is(base::ErrorKind::kBusy)) {
    Abort();
    return base::Error(base::ErrorKind::kBusy,
                       "write " + path_ + ": " + err.Message());
  }
  // Without a lock file (a folder that takes no new file) the rename is
  // still one step, and says why it fails.
  bool taken = false;
  if (base::Error err = Install(&taken)) return err;
  lock.Release();
  return SyncFolder();
}

base::Error Replacement::fail(const char* op, int err) {
  Abort();
  return base::Error::PathError(op, path_, err);
}

void Replacement::Abort() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!listed_) return;
  // Through the folder's descriptor: the folder may have moved.
  ::unlinkat(dirfd_, temp_.c_str(), 0);
  unlist();
}

void Replacement::unlist() {
  if (!listed_) return;
  Unfinished& list = UnfinishedList();
  std::lock_guard lock(list.mu);
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    list.head = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  listed_ = false;
}

void Replacement::closeFolder() {
  if (dirfd_ >= 0) ::close(dirfd_);
  dirfd_ = -1;
}

void RemoveUnfinishedReplacements() {
  Unfinished& list = UnfinishedList();
  std::lock_guard lock(list.mu);
  list.closed = true;
  for (Replacement* r = list.head; r != nullptr; r = r->next_)
    ::unlinkat(r->dirfd_, r->temp_.c_str(), 0);
}

base::Error WriteDocument(const std::string& path, std::string_view content) {
  Replacement r;
  if (base::Error err = r.Begin(path)) return err;
  if (base::Error err = r.Append(content)) return err;
  return r.Commit();
}

}  // namespace scribbet::store
