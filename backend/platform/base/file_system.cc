#include "backend/platform/base/file_system.h"

#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>

namespace scribbet::base {

namespace {

// The f_type values of statfs(2) for the kernel's own file systems; part of
// the kernel's stable interface.
constexpr uint32_t kPseudoTypes[] = {
    0x9fa0,      // proc
    0x62656572,  // sysfs
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x0027e0eb,  // cgroup
    0x63677270,  // cgroup2
    0xcafe4a11,  // bpf
    0x62656570,  // configfs
    0x6165676c,  // pstore
    0xde5e81e4,  // efivarfs
    0x42494e4d,  // binfmt_misc
    0x65735543,  // fusectl
    0xf97cff8c,  // selinuxfs
    0x43415d53,  // smackfs
    0x07655821,  // resctrl
    0x6e736673,  // nsfs
    0x1cd1,      // devpts
};

}  // namespace

bool OnPseudoFileSystem(int fd) {
  struct statfs fs;
  int rc;
  do {
    rc = ::fstatfs(fd, &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  const auto type = static_cast<uint32_t>(fs.f_type);
  for (uint32_t pseudo : kPseudoTypes) {
    if (type == pseudo) return true;
  }
  return false;
}

bool OnPseudoFileSystem(int fd, const struct stat& st) {
  return major(st.st_dev) == 0 && OnPseudoFileSystem(fd);
}

}  // namespace scribbet::base
