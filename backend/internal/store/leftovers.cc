/*
 * Walks the data directory once and deletes what interrupted saves left there. CleanLeftovers sets
 * the age limit and logs the outcome; RemoveLeftovers does the walk, sends lock files to
 * RemoveStaleLock and judges temporary files by name, type and age. A failed removal does not stop
 * the walk.
 */
#include "backend/internal/store/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "backend/internal/store/lock.h"
#include "backend/internal/store/temp_name.h"

namespace scribbet::store {

namespace fs = std::filesystem;

namespace {

base::Error WalkError(const fs::path& where, const std::error_code& ec) {
  return base::Error::PathError("open", where.native(), ec.value());
}

}  // namespace

LeftoverSweep RemoveLeftovers(const std::string& dataDir,
                              std::chrono::system_clock::time_point cutoff) {
  LeftoverSweep out;
  const fs::path root = dataDir.empty() ? fs::path(".") : fs::path(dataDir);
  const time_t before = std::chrono::system_clock::to_time_t(cutoff);
  std::error_code ec;
  fs::recursive_directory_iterator it(
      root, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory &&
        ec != std::errc::not_a_directory) {
      out.err = WalkError(root, ec);
    }
    return out;
  }
  size_t seen = 0;
  fs::path last = root;  // where a failure of the next step arises
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Each entry counts, matching or not, and reaching the bound is not reported as an error.
    if (++seen > kLeftoverMaxEntries) break;
    const fs::path& p = it->path();
    last = p;
    // Entries directly under root have depth 0, so with a bound of 32 a folder at depth 31 is
    // still looked at but not entered.
    if (it.depth() + 1 >= kLeftoverMaxDepth) it.disable_recursion_pending();
    if (IsLockName(p.filename().native())) {
      out.removed += RemoveStaleLock(AT_FDCWD, p.native());
      continue;
    }
    if (!IsTempName(p.filename().native())) continue;
    struct stat st;
    // lstat describes a link itself, so a link with a matching name is not a regular file and
    // stays.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime >= before) continue;
    if (::unlink(p.c_str()) == 0) {
      ++out.removed;
    } else if (errno != ENOENT && !out.err) {
      out.err = base::Error::PathError("remove", p.native(), errno);
    }
  }
  // A failed step leaves ec set however the loop ended; last is the entry reached before it.
  if (ec && !out.err) out.err = WalkError(last, ec);
  return out;
}

void CleanLeftovers(const std::string& dataDir, logger::Logger& log) {
  LeftoverSweep sweep =
      RemoveLeftovers(dataDir, std::chrono::system_clock::now() - kLeftoverAge);
  if (sweep.removed > 0) {
    log.Infof("Removed leftover temporary files of unfinished saves: %d",
              sweep.removed);
  }
  if (sweep.err) {
    log.Errorf("Error removing leftover temporary files: %v", sweep.err);
  }
}

}  // namespace scribbet::store
