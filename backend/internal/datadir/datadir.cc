/*
 * Finds out whether the data directory can be opened and, if not, turns the system's error into a
 * message that tells the user what to do. Check opens the folder and lets the descriptor close at
 * once; on failure the error number picks the text, and the user's name is looked up only for a
 * refused permission.
 */
#include "backend/internal/datadir/datadir.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "backend/platform/base/fd.h"
#include "backend/platform/base/path.h"

namespace scribbet::datadir {

namespace {

// The name of the user this process runs as, or "uid N" without one.
std::string UserName() {
  const uid_t uid = ::geteuid();
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[1024];
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. Any
  // failure gives a text such as "uid 1000".
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

constexpr std::string_view kElsewhere =
    "start scribbet with --data-dir set to the folder of your notes";

}  // namespace

base::Error Check(std::string_view dir) {
  const std::string path(dir);
  // O_DIRECTORY makes a plain file fail with ENOTDIR, which has its own message below.
  base::UniqueFd fd(
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (fd) return {};
  // Saved at once, since the calls that build the message may overwrite errno.
  const int err = errno;
  const std::string where = base::AbsolutePath(dir);
  const std::string folder = "The data directory " + where;
  std::string text;
  switch (err) {
    case ENOENT:
      text = folder + " does not exist. Create it (mkdir -p " +
             base::ShellWord(where) + "), or " + std::string(kElsewhere) + ".";
      break;
    case ENOTDIR:
      text = folder + " is not a folder. Make it one, or " +
             std::string(kElsewhere) + ".";
      break;
    case EACCES:
    case EPERM: {
      const std::string user = UserName();
      text = folder + " cannot be read by " + user +
             ", the user scribbet runs as (permission denied). Give " + user +
             " read and write access to it, run scribbet as its owner, or " +
             std::string(kElsewhere) + ".";
      break;
    }
    default:
      text = folder + " cannot be opened: " + base::ErrnoDescription(err) + ".";
      break;
  }
  return base::Error(base::Error::KindOfErrno(err), std::move(text));
}

}  // namespace scribbet::datadir
