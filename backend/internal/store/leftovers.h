#pragma once

// Files that saves cut short (a crash, a kill, the end of the process in
// mid-save) leave beside their documents: temporary files, and lock files
// that no one holds any more.

#include <chrono>
#include <cstddef>
#include <string>

#include "backend/internal/logger/logger.h"
#include "backend/platform/base/error.h"

namespace scribbet::store {

// A younger temporary file may belong to a save in progress, in this process
// or in another one serving the same folder.
inline constexpr std::chrono::hours kLeftoverAge{1};
// Bounds of the walk, so that a huge or deep tree cannot hold it for long.
inline constexpr int kLeftoverMaxDepth = 32;
inline constexpr size_t kLeftoverMaxEntries = 200'000;

struct LeftoverSweep {
  size_t removed = 0;
  base::Error err;  // the first failure of the walk or of a removal
};

// Removes the regular files named as a save's temporary files (IsTempName)
// and last modified before cutoff, and the lock files (IsLockName) whose
// lock no one holds (RemoveStaleLock), from the tree under dataDir (empty:
// the working directory). Symbolic links are never followed; folders that
// cannot be read are passed over; the walk stops at the bounds above. A missing
// dataDir is no failure.
LeftoverSweep RemoveLeftovers(const std::string& dataDir,
                              std::chrono::system_clock::time_point cutoff);

// RemoveLeftovers of files older than kLeftoverAge, logged: one info line
// with the count when any were removed, one error line on a failure.
void CleanLeftovers(const std::string& dataDir, logger::Logger& log);

}  // namespace scribbet::store
