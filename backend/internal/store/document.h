#pragma once

// File operations on one document, by its document path. Every failure is a
// cause text that names the document path ("open data/a.md: is a directory"),
// never a temporary or resolved name.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/internal/store/precondition.h"
#include "backend/platform/base/error.h"

namespace scribbet::store {

// The lexically cleaned join of the data directory and a file name: runs of
// "/" collapse, "." segments drop, ".." removes the segment before it. An
// empty data directory stands for the working directory ("a.md"), and
// "./data" with "a.md" gives "data/a.md".
std::string DocumentPath(std::string_view dataDir, std::string_view filename);

// How many bytes a read takes beyond the size fstat reported, for a document
// that grows while it is read; a file that grows without end cannot hold
// more than this of memory.
inline constexpr size_t kReadGrowthBytes = 64 * 1024;

// The start of a read: the document opened without blocking (a FIFO never
// stalls the open) and its size. Only regular files are documents: a FIFO,
// socket or device fails here at once with "open <path>: not a regular file
// (fifo)" and the like. A directory opens, and its read then fails with
// "is a directory".
struct ReadPlan {
  int fd = -1;        // open descriptor, or -1 on failure; the caller closes it
  base::Error err;    // the cause when fd is -1
  int64_t size = -1;  // a regular file's size from fstat; -1 for a directory
  struct stat st = {};  // the fstat
};
ReadPlan PlanRead(const std::string& path);

// Reads the file behind an open descriptor from its start into the first
// *len bytes of buf, which serves as storage and grows as needed (its size is
// capacity, not content, so a reused buffer costs no clearing). size is the
// plan's size; at most size + kReadGrowthBytes bytes are read. On failure
// *len is 0 and the cause is "read <path>: ...".
base::Error ReadAllFd(int fd, const std::string& path, int64_t size,
                      std::string& buf, size_t* len);

// PlanRead and ReadAllFd in one, closing the file.
base::Error ReadDocument(const std::string& path, std::string& buf,
                         size_t* len);

// "open <path>: not a regular file (fifo)", naming what the file of that
// mode is.
base::Error NotRegularFile(std::string_view path, mode_t mode);

// A path's directory and last element: "data/a.md" is "data" and "a.md",
// "a.md" is "." and "a.md".
struct PathParts {
  std::string dir;
  std::string name;
};
PathParts SplitPath(std::string_view path);

// What the name name in the directory open as dirfd stands for now, for
// judging a precondition: whether it is taken, and, when full, whether it
// is a document (links followed) and that document's tag and modification
// time. Blocks on the file for the tag.
DocumentState StateOf(int dirfd, const std::string& name, bool full = true);

// StateOf the document path itself (links followed for the document, not
// for whether the name is taken).
DocumentState StateAt(const std::string& path);

// How a removal went: kMet when the name is gone, else the precondition's
// verdict (nothing removed) or, with err set, the failure.
struct Removal {
  Verdict verdict = Verdict::kMet;
  base::Error err;
};

// Removes the name: unlink, else rmdir of an empty directory. When both fail
// the cause is rmdir's error, unless that is "not a directory", then
// unlink's. A symbolic link is removed itself, not its target. The removal
// holds the document's lock (DocumentLock), so that it falls wholly before
// or after any save of it; with a precondition, the name is removed only if
// the document, as it stands under the lock, meets it. A lock that cannot
// be had within its wait fails with kBusy.
Removal RemoveDocument(const std::string& path,
                       const Precondition& precondition = {});

}  // namespace scribbet::store
