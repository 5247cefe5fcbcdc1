#include "backend/internal/store/exclusive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "backend/platform/base/fd.h"

namespace scribbet::store {

namespace {

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Names staged path where the name is free: 0, or the errno of the step
// that failed (EEXIST: taken).
int Name(const std::string& staged, const std::string& path) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, path.c_str(),
                  RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // No such rename here: a hard link fails on a taken name in the same way.
  if (::link(staged.c_str(), path.c_str()) == 0) {
    ::unlink(staged.c_str());
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return errno;
  // Neither (FAT, some network file systems): look, then rename.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(staged.c_str(), path.c_str()) == 0 ? 0 : errno;
}

}  // namespace

base::Error NameIfFree(const std::string& staged, const std::string& path,
                       bool* taken) {
  *taken = false;
  if (int err = Name(staged, path)) {
    ::unlink(staged.c_str());
    *taken = err == EEXIST;
    return base::Error::PathError("create", path, err);
  }
  const std::string dir = DirOf(path);
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.Get()) != 0)
    return base::Error::PathError("sync", dir, errno);
  return {};
}

}  // namespace scribbet::store
