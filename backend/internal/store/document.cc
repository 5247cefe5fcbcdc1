#include "backend/internal/store/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <vector>

#include "backend/internal/store/temp_name.h"
#include "backend/platform/base/fd.h"
#include "backend/platform/base/file_system.h"
#include "backend/platform/base/path.h"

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

std::string_view DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// "open <path>: not a regular file (fifo)", naming what the file is.
base::Error NotRegular(std::string_view path, mode_t mode) {
  std::string_view kind;
  if (S_ISFIFO(mode)) {
    kind = " (fifo)";
  } else if (S_ISSOCK(mode)) {
    kind = " (socket)";
  } else if (S_ISCHR(mode)) {
    kind = " (character device)";
  } else if (S_ISBLK(mode)) {
    kind = " (block device)";
  } else if (S_ISREG(mode)) {
    kind = " (kernel file system)";
  }
  std::string msg = "open ";
  msg.append(path).append(": not a regular file").append(kind);
  return base::Error(base::ErrorKind::kNotRegular, std::move(msg));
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

std::string DocumentPath(std::string_view dataDir, std::string_view filename) {
  std::string joined;
  if (dataDir.empty()) {
    joined.assign(filename);
  } else {
    joined.reserve(dataDir.size() + 1 + filename.size());
    joined.append(dataDir).append("/").append(filename);
  }
  return base::CleanFilePath(joined);
}

ReadPlan PlanRead(const std::string& path) {
  ReadPlan plan;
  if (HasNul(path)) {
    plan.err = base::Error::PathError("open", path, EINVAL);
    return plan;
  }
  // O_NONBLOCK keeps a FIFO without writer from stalling the open; it has
  // no effect on regular files and directories.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    plan.err = base::Error::PathError("open", path, errno);
    return plan;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    plan.err = base::Error::PathError("open", path, errno);
    ::close(fd);
    return plan;
  }
  if (S_ISREG(st.st_mode) && !base::OnPseudoFileSystem(fd)) {
    plan.size = st.st_size;
  } else if (!S_ISDIR(st.st_mode)) {
    plan.err = NotRegular(path, st.st_mode);
    ::close(fd);
    return plan;
  }
  plan.fd = fd;
  return plan;
}

base::Error ReadAllFd(int fd, const std::string& path, int64_t size,
                      std::string& buf, size_t* len) {
  *len = 0;
  const size_t known = size > 0 ? static_cast<size_t>(size) : 0;
  const size_t most = known + kReadGrowthBytes;
  // One byte more than the size sees the end in a single read.
  size_t want = std::min(known > 0 ? known + 1 : 512, most);
  if (buf.size() < want) buf.resize(want);
  for (;;) {
    if (*len >= most) return {};  // grew past the bound: what fits
    if (*len == buf.size()) buf.resize(std::min(buf.size() * 2, most));
    size_t room = std::min(buf.size(), most) - *len;
    ssize_t n = ::pread(fd, buf.data() + *len, room, static_cast<off_t>(*len));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      *len = 0;
      return base::Error::PathError("read", path, err);
    }
    if (n == 0) return {};
    *len += static_cast<size_t>(n);
    // A regular file reads short only at its end: spare the empty read.
    if (size >= 0 && static_cast<size_t>(n) < room) return {};
  }
}

base::Error ReadDocument(const std::string& path, std::string& buf,
                         size_t* len) {
  *len = 0;
  ReadPlan plan = PlanRead(path);
  if (plan.fd < 0) return plan.err;
  base::Error err = ReadAllFd(plan.fd, path, plan.size, buf, len);
  ::close(plan.fd);
  return err;
}

base::Error Replacement::Begin(const std::string& path) {
  path_ = path;
  if (HasNul(path)) return base::Error::PathError("open", path, EINVAL);

  struct stat info;
  int lstatErr = 0;
  target_ = ResolveLinks(path, &info, &lstatErr);
  bool exists = lstatErr == 0;
  if (exists && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))
    return NotRegular(path, info.st_mode);
  if (lstatErr != ENOENT) {
    // The existing document must accept a write-only open, as writing in
    // place would need: a directory, a read-only file or file system fail
    // here with the open's own cause. O_NONBLOCK: should it have become a
    // FIFO meanwhile, the open does not wait for a reader.
    int fd =
        ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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
      if (!S_ISREG(info.st_mode)) return NotRegular(path, info.st_mode);
      exists = true;
    }
  }
  existed_ = exists;
  if (exists) {
    mode_ = info.st_mode & 07777;
    uid_ = info.st_uid;
    gid_ = info.st_gid;
  }

  for (int attempt = 0; attempt < kTempNameTries && fd_ < 0; ++attempt) {
    temp_ = TempName(target_, NextSalt());
    fd_ = ::open(temp_.c_str(),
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
    ::unlink(temp_.c_str());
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
  return {};
}

base::Error Replacement::Commit() {
  if (fd_ < 0) return base::Error::PathError("write", path_, EBADF);
  if (existed_) {
    // Keep the document's owner where this process may set it, then its
    // permission bits (after chown, which may clear set-id bits).
    if ((uid_ != ::geteuid() || gid_ != ::getegid()) &&
        ::fchown(fd_, uid_, gid_) != 0 && errno != EPERM) {
      return fail("write", errno);
    }
    if (::fchmod(fd_, mode_) != 0) return fail("write", errno);
  }
  if (::fsync(fd_) != 0) return fail("write", errno);
  int cerr = CloseFd(fd_);
  fd_ = -1;
  if (cerr != 0) return fail("close", cerr);
  if (::rename(temp_.c_str(), target_.c_str()) != 0)
    return fail("write", errno);
  Abort();  // only takes it off the list: the temporary name is gone

  // Make the rename itself durable. A directory that cannot be opened for
  // reading (mode -wx) or a file system without directory fsync leaves the
  // replace done but unflushed; there is nothing better to do then.
  std::string dir(DirName(target_));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    int rc = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    if (rc != 0 && err != EINVAL && err != ENOTSUP) {
      return base::Error::PathError("write", path_, err);
    }
  }
  return {};
}

base::Error Replacement::fail(const char* op, int err) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
  Abort();
  return base::Error::PathError(op, path_, err);
}

void Replacement::Abort() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
  }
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

void RemoveUnfinishedReplacements() {
  Unfinished& list = UnfinishedList();
  std::lock_guard lock(list.mu);
  list.closed = true;
  for (Replacement* r = list.head; r != nullptr; r = r->next_)
    ::unlink(r->temp_.c_str());
}

base::Error WriteDocument(const std::string& path, std::string_view content) {
  Replacement r;
  if (base::Error err = r.Begin(path)) return err;
  if (base::Error err = r.Append(content)) return err;
  return r.Commit();
}

base::Error RemoveDocument(const std::string& path) {
  if (HasNul(path)) return base::Error::PathError("remove", path, EINVAL);
  if (::unlink(path.c_str()) == 0) return {};
  int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  int rmdirErr = errno;
  return base::Error::PathError("remove", path,
                                rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

}  // namespace scribbet::store
