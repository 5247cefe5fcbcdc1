#include "backend/internal/auth/state_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "backend/platform/base/fd.h"

namespace scribbet::auth {

namespace {

// The folder of path ("." for a bare name) and its last element.
std::pair<std::string, std::string> Split(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// ".<name>.<16 hex digits>.tmp": hidden, and of the shape the start-up sweep
// of interrupted saves removes once it is old.
std::string TempPath(const std::string& dir, const std::string& name) {
  uint64_t salt = 0;
  ::randombytes_buf(&salt, sizeof salt);
  static const char kHex[] = "0123456789abcdef";
  std::string digits(16, '0');
  for (int i = 15; i >= 0; --i, salt >>= 4) digits[i] = kHex[salt & 0xf];
  return dir + "/." + name + "." + digits + ".tmp";
}

}  // namespace

base::Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::Error::PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0)
    return base::Error::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return base::Error(base::ErrorKind::kNotRegular,
                       "open " + path + ": not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return base::Error(base::ErrorKind::kTooLarge,
                       "read " + path + ": file too large");
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::PathError("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      return base::Error(base::ErrorKind::kTooLarge,
                         "read " + path + ": file too large");
    }
  }
  return out;
}

base::Error ReplaceFile(const std::string& path, std::string_view content,
                        mode_t mode) {
  auto [dir, name] = Split(path);
  const std::string tmp = TempPath(dir, name);
  base::UniqueFd fd(::open(
      tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return base::Error::PathError("open", tmp, errno);
  auto fail = [&](base::Error err) {
    ::unlink(tmp.c_str());
    return err;
  };
  // Made by root for a server that runs as another user (the service's own,
  // which owns its data directory), the file must stay that user's: it
  // takes the owner of the file it replaces, or else of the folder. Only
  // root can give a file away; anyone else keeps it.
  struct stat owner;
  if (::geteuid() == 0 &&
      ((::lstat(path.c_str(), &owner) == 0 && S_ISREG(owner.st_mode)) ||
       ::stat(dir.c_str(), &owner) == 0) &&
      ::fchown(fd.Get(), owner.st_uid, owner.st_gid) != 0) {
    return fail(base::Error::PathError("chown", tmp, errno));
  }
  // The umask may have taken bits away; a secret's bits are never widened.
  if (::fchmod(fd.Get(), mode) != 0)
    return fail(base::Error::PathError("chmod", tmp, errno));
  if (base::Error err = base::WriteAll(fd.Get(), content)) {
    return fail(base::Error(err.Kind(), "write " + tmp + ": " + err.Message()));
  }
  if (::fsync(fd.Get()) != 0)
    return fail(base::Error::PathError("sync", tmp, errno));
  fd.Reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fail(base::Error::PathError("rename", path, errno));
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The new file is in place; a folder that cannot be flushed only makes
  // its name less sure to survive a crash.
  if (d) static_cast<void>(::fsync(d.Get()));
  return {};
}

base::Result<std::vector<std::string_view>> RecordLines(std::string_view text,
                                                        std::string_view header,
                                                        const std::string& path,
                                                        std::string_view kind) {
  if (!text.starts_with(header)) {
    return base::Error(base::ErrorKind::kInvalid,
                       path + ": not a file of " + std::string(kind));
  }
  text.remove_prefix(header.size());
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text =
        nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

}  // namespace scribbet::auth
