/*
 * Opens, reads, inspects and removes single documents through file descriptors. A read goes
 * through PlanRead and then ReadAllFd on the same descriptor, so type, size and bytes belong to
 * one file even if a save renames another over the name meanwhile. StateOf and StateAt look at the
 * name itself first and let Document fill in the rest. RemoveDocument takes the lock, judges that
 * state and unlinks relative to one folder descriptor, in that order. Nothing is kept between
 * calls.
 */
#include "backend/internal/store/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "backend/internal/store/lock.h"
#include "backend/internal/store/tags.h"
#include "backend/platform/base/fd.h"
#include "backend/platform/base/file_system.h"
#include "backend/platform/base/path.h"
#include "backend/platform/fileserver/conditional.h"

namespace scribbet::store {

namespace {

// The system calls take c_str(), which ends at the first NUL, so a path with one inside would
// reach a different, shorter name.
bool HasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// now, completed by what the open fd (the name, links followed) is.
DocumentState Document(DocumentState now, base::UniqueFd fd) {
  struct stat st;
  // A directory, a FIFO or a dangling link stays named but not existing: the name is taken, yet
  // there is no document with a tag.
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return now;
  now.exists = true;
  now.tag = TagOfFile(fd.Get(), st);
  now.modified = fileserver::Validator(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return now;
}

}  // namespace

base::Error NotRegularFile(std::string_view path, mode_t mode) {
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
    // PlanRead sends a regular file here only when it lies on a pseudo file system.
    kind = " (kernel file system)";
  }
  std::string msg = "open ";
  msg.append(path).append(": not a regular file").append(kind);
  return base::Error(base::ErrorKind::kNotRegular, std::move(msg));
}

PathParts SplitPath(std::string_view path) {
  size_t slash = path.rfind('/');
  // Without a slash the folder is "."; "/a.md" gives "/" and "a.md", since cutting at slash 0
  // would leave an empty folder.
  if (slash == std::string_view::npos) return {".", std::string(path)};
  return {slash == 0 ? "/" : std::string(path.substr(0, slash)),
          std::string(path.substr(slash + 1))};
}

std::string DocumentPath(std::string_view dataDir, std::string_view filename) {
  std::string joined;
  // Joining an empty directory with "/" would turn "a.md" into "/a.md", at the root.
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
    // The error takes errno before close, which may overwrite it.
    plan.err = base::Error::PathError("open", path, errno);
    ::close(fd);
    return plan;
  }
  plan.st = st;
  if (S_ISREG(st.st_mode) && !base::OnPseudoFileSystem(fd, st)) {
    // Only this branch sets the size; a directory keeps -1 and an open descriptor, and its error
    // comes from the read.
    plan.size = st.st_size;
  } else if (!S_ISDIR(st.st_mode)) {
    plan.err = NotRegularFile(path, st.st_mode);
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
  // The bound caps both the buffer's growth and the bytes read, and is at least kReadGrowthBytes
  // even for an empty file.
  const size_t most = known + kReadGrowthBytes;
  // One byte more than the size sees the end in a single read.
  size_t want = std::min(known > 0 ? known + 1 : 512, most);
  if (buf.size() < want) buf.resize(want);
  for (;;) {
    if (*len >= most) return {};  // grew past the bound: what fits
    // Reached only below the bound, so the resize always grows and room is never 0, which would
    // make pread's 0 look like the end.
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

DocumentState StateOf(int dirfd, const std::string& name, bool full) {
  DocumentState now;
  struct stat st;
  now.named = ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // Without full, only named is meaningful; that is enough to tell a created document from a
  // replaced one and spares reading the file.
  if (!now.named || !full) return now;
  return Document(now, base::UniqueFd(::openat(
                           dirfd, name.c_str(),
                           O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)));
}

DocumentState StateAt(const std::string& path) {
  DocumentState now;
  struct stat st;
  now.named = !HasNul(path) && ::lstat(path.c_str(), &st) == 0;
  if (!now.named) return now;
  return Document(
      now, base::UniqueFd(::open(
               path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)));
}

Removal RemoveDocument(const std::string& path,
                       const Precondition& precondition) {
  // A failure also carries kMet, so err must be checked before the verdict is taken as a removal.
  auto fail = [&](int err) {
    return Removal{Verdict::kMet, base::Error::PathError("remove", path, err)};
  };
  if (HasNul(path)) return fail(EINVAL);
  PathParts parts = SplitPath(path);
  // The folder opens for its names only, as unlink needs no more of it; a
  // folder that cannot be reached fails as the unlink would.
  base::UniqueFd dir(
      ::open(parts.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(errno);
  DocumentLock lock;
  if (base::Error err = lock.Take(dir.Get(), parts.name)) {
    if (err.Is(base::ErrorKind::kBusy)) {
      return Removal{Verdict::kMet,
                     base::Error(base::ErrorKind::kBusy,
                                 "remove " + path + ": " + err.Message())};
    }
    // No lock file can be made here (a read-only folder): nothing can be
    // changed here by a save either, and the unlink says why.
    if (precondition.Any()) {
      return Removal{Verdict::kMet,
                     LockFailure("remove", path, parts.name, err)};
    }
  }
  if (precondition.Any()) {
    // The lock is held from here through the unlink, so no save that takes it can change the
    // document between check and removal.
    Verdict v = Judge(precondition, StateOf(dir.Get(), parts.name));
    if (v != Verdict::kMet) return Removal{v, {}};
  }
  if (::unlinkat(dir.Get(), parts.name.c_str(), 0) == 0) return {};
  int unlinkErr = errno;
  if (::unlinkat(dir.Get(), parts.name.c_str(), AT_REMOVEDIR) == 0) return {};
  int rmdirErr = errno;
  // A non-empty directory reports rmdir's ENOTEMPTY rather than unlink's error; for a plain file
  // rmdir gives ENOTDIR, so unlink's error is the telling one.
  return fail(rmdirErr == ENOTDIR ? unlinkErr : rmdirErr);
}

}  // namespace scribbet::store
