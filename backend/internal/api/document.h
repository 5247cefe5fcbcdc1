#pragma once

// File operations on one document, by its document path. Every failure is a
// cause text that names the document path ("open data/a.md: is a directory"),
// never a temporary or resolved name.

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/platform/base/error.h"

namespace scribbet::api {

// The lexically cleaned join of the data directory and a file name: runs of
// "/" collapse, "." segments drop, ".." removes the segment before it. An
// empty data directory stands for the working directory ("a.md"), and
// "./data" with "a.md" gives "data/a.md".
std::string DocumentPath(std::string_view dataDir, std::string_view filename);

// The start of a read: the file opened without blocking, and whether the rest
// may run on the event loop. Anything but a small regular file or a directory
// should leave it (a FIFO can block, a large file takes milliseconds).
struct ReadPlan {
  int fd = -1;      // open descriptor, or -1 when the open failed
  base::Error err;  // the open's cause text
  // false: close fd and read with ReadDocument off the event loop instead.
  bool inline_ = true;
  int64_t regularSize = -1;  // the size of a regular file, else -1
};

// Opens path for reading without blocking on FIFOs and decides whether the
// read may run inline. The caller closes plan.fd.
ReadPlan PlanRead(const std::string& path);

// Reads the whole file behind an open descriptor into the first *len bytes of
// buf, which serves as storage and grows as needed (its size is capacity, not
// content, so a reused buffer costs no clearing). regularSize is the fstat
// size of a regular file, or -1 for any other kind. On failure *len is 0 and
// the cause is "read <path>: ...".
base::Error ReadAllFd(int fd, const std::string& path, int64_t regularSize,
                      std::string& buf, size_t* len);

// Opens, reads whole and closes path, as ReadAllFd; may block, so it runs
// off the event loop.
base::Error ReadDocument(const std::string& path, std::string& buf,
                         size_t* len);

// Replaces the content of the document at path with content so that a
// reader, or a crash, sees either the old or the new bytes, whole:
//  - symbolic links are followed to their final target; the link stays;
//  - an existing regular target must open write-only (so a directory, a
//    read-only file or file system fail as that open does), then the new
//    bytes go to a temporary file beside it (mode 0644 less the umask; an
//    existing target's mode and, where permitted, owner are copied), which
//    is flushed, renamed over the target, and the directory flushed;
//  - an existing target of another type (device, FIFO) is written in place.
// On failure the temporary file is removed and the document is untouched.
// Blocks on the disk: run off the event loop.
base::Error WriteDocument(const std::string& path, std::string_view content);

// Removes the name: unlink, else rmdir of an empty directory. When both fail
// the cause is rmdir's error, unless that is "not a directory", then
// unlink's. A symbolic link is removed itself, not its target.
base::Error RemoveDocument(const std::string& path);

}  // namespace scribbet::api
