#include "backend/internal/api/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <vector>

#include "backend/platform/base/path.h"

namespace scribbet::api {

namespace {

// Reads inline up to this size; larger files are read off the event loop.
constexpr off_t kInlineReadBytes = 1 << 20;
// Symbolic links followed before giving up, as the kernel does (ELOOP).
constexpr int kMaxLinkHops = 40;
// Room left for the temporary name's prefix and suffix under NAME_MAX.
constexpr size_t kMaxTempBase = 200;

bool HasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

int CloseFd(int fd) {
  // Linux releases the descriptor even when close reports EINTR.
  int rc = ::close(fd);
  return (rc < 0 && errno != EINTR) ? errno : 0;
}

int WriteFull(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string_view DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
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

// A name beside target that the API route can never reach: hidden, and
// ending in ".tmp", never in "md".
std::string TempName(const std::string& target, uint64_t salt) {
  size_t slash = target.rfind('/');
  std::string_view dir, base;
  if (slash == std::string::npos) {
    base = target;
  } else {
    dir = std::string_view(target).substr(0, slash + 1);
    base = std::string_view(target).substr(slash + 1);
  }
  if (base.size() > kMaxTempBase) base = base.substr(0, kMaxTempBase);
  static constexpr char kHex[] = "0123456789abcdef";
  char tag[17];
  for (int i = 0; i < 16; ++i) tag[i] = kHex[(salt >> (60 - 4 * i)) & 0xf];
  tag[16] = '\0';
  std::string name;
  name.reserve(dir.size() + base.size() + 24);
  name.append(dir).append(".").append(base).append(".").append(tag, 16).append(
      ".tmp");
  return name;
}

uint64_t NextSalt() {
  static std::atomic<uint64_t> counter{0};
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t x =
      (static_cast<uint64_t>(ts.tv_nsec) << 20) ^
      static_cast<uint64_t>(ts.tv_sec) ^
      (static_cast<uint64_t>(::getpid()) << 40) ^
      counter.fetch_add(0x9e3779b97f4a7c15ULL, std::memory_order_relaxed);
  // splitmix64 finaliser: spread the bits so names do not look sequential.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Writes in place with create-or-truncate, for targets that cannot be
// replaced by a rename (devices, FIFOs).
base::Error WriteInPlace(const std::string& docPath, const std::string& target,
                         std::string_view content) {
  int fd = ::open(target.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return base::Error::PathError("open", docPath, errno);
  int werr = WriteFull(fd, content);
  int cerr = CloseFd(fd);
  if (werr != 0) return base::Error::PathError("write", docPath, werr);
  if (cerr != 0) return base::Error::PathError("close", docPath, cerr);
  return {};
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
  return base::CleanPath(joined);
}

ReadPlan PlanRead(const std::string& path) {
  ReadPlan plan;
  if (HasNul(path)) {
    plan.err = base::Error::PathError("open", path, EINVAL);
    return plan;
  }
  // O_NONBLOCK keeps a FIFO without writer from stalling the open; it has
  // no effect on regular files and directories.
  plan.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (plan.fd < 0) {
    plan.err = base::Error::PathError("open", path, errno);
    return plan;
  }
  struct stat st;
  if (::fstat(plan.fd, &st) != 0) {
    plan.inline_ = false;
  } else if (S_ISREG(st.st_mode)) {
    plan.regularSize = st.st_size;
    plan.inline_ = st.st_size <= kInlineReadBytes;
  } else {
    plan.inline_ = S_ISDIR(st.st_mode);  // its read fails at once
  }
  return plan;
}

base::Error ReadAllFd(int fd, const std::string& path, int64_t regularSize,
                      std::string& buf, size_t* len) {
  *len = 0;
  // One byte more than the size sees the end in a single read.
  size_t want = regularSize > 0 ? static_cast<size_t>(regularSize) + 1 : 512;
  if (buf.size() < want) buf.resize(want);
  for (;;) {
    if (*len == buf.size()) buf.resize(buf.size() * 2);
    size_t room = buf.size() - *len;
    ssize_t n = ::read(fd, buf.data() + *len, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      *len = 0;
      return base::Error::PathError("read", path, err);
    }
    if (n == 0) return {};
    *len += static_cast<size_t>(n);
    // A regular file reads short only at its end: spare the empty read.
    if (regularSize >= 0 && static_cast<size_t>(n) < room) return {};
  }
}

base::Error ReadDocument(const std::string& path, std::string& buf,
                         size_t* len) {
  *len = 0;
  if (HasNul(path)) return base::Error::PathError("open", path, EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return base::Error::PathError("open", path, errno);
  struct stat st;
  int64_t size = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = st.st_size;
  base::Error err = ReadAllFd(fd, path, size, buf, len);
  ::close(fd);
  return err;
}

base::Error WriteDocument(const std::string& path, std::string_view content) {
  if (HasNul(path)) return base::Error::PathError("open", path, EINVAL);

  struct stat info;
  int lstatErr = 0;
  const std::string target = ResolveLinks(path, &info, &lstatErr);
  bool exists = lstatErr == 0;

  if (exists && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    return WriteInPlace(path, target, content);
  }
  if (lstatErr != ENOENT) {
    // The existing document must accept a write-only open, as writing in
    // place would need: a directory, a read-only file or file system fail
    // here with the open's own cause.
    int fd =
        ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      if (errno != ENOENT) return base::Error::PathError("open", path, errno);
      exists = false;  // removed meanwhile: create it
    } else {
      bool statted = ::fstat(fd, &info) == 0;
      ::close(fd);
      if (!statted) return base::Error::PathError("open", path, errno);
      if (S_ISDIR(info.st_mode))
        return base::Error::PathError("open", path, EISDIR);
      if (!S_ISREG(info.st_mode)) return WriteInPlace(path, target, content);
      exists = true;
    }
  }

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = TempName(target, NextSalt());
    fd = ::open(temp.c_str(),
                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0 && errno != EEXIST)
      return base::Error::PathError("open", path, errno);
  }
  if (fd < 0) return base::Error::PathError("open", path, EEXIST);

  auto fail = [&](const char* op, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return base::Error::PathError(op, path, err);
  };

  if (int err = WriteFull(fd, content)) return fail("write", err);
  if (exists) {
    // Keep the document's owner where this process may set it, then its
    // permission bits (after chown, which may clear set-id bits).
    if ((info.st_uid != ::geteuid() || info.st_gid != ::getegid()) &&
        ::fchown(fd, info.st_uid, info.st_gid) != 0 && errno != EPERM) {
      return fail("write", errno);
    }
    if (::fchmod(fd, info.st_mode & 07777) != 0) return fail("write", errno);
  }
  if (::fsync(fd) != 0) return fail("write", errno);
  int cerr = CloseFd(fd);
  fd = -1;
  if (cerr != 0) return fail("close", cerr);
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail("write", errno);

  // Make the rename itself durable. A directory that cannot be opened for
  // reading (mode -wx) or a file system without directory fsync leaves the
  // replace done but unflushed; there is nothing better to do then.
  std::string dir(DirName(target));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    int rc = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    if (rc != 0 && err != EINVAL && err != ENOTSUP) {
      return base::Error::PathError("write", path, err);
    }
  }
  return {};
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

}  // namespace scribbet::api
