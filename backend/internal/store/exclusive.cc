#include "backend/internal/store/exclusive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace scribbet::store {

int RenameIfFree(int dirfd, const std::string& from, const std::string& to) {
  if (::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) ==
      0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // No such rename here: a hard link fails on a taken name in the same way.
  if (::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) == 0) {
    ::unlinkat(dirfd, from.c_str(), 0);
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return errno;
  // Neither (FAT, some network file systems): look, then rename.
  struct stat st;
  if (::fstatat(dirfd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(dirfd, from.c_str(), dirfd, to.c_str()) == 0 ? 0 : errno;
}

}  // namespace scribbet::store
