#pragma once

// File operations on one document, by its document path. Every failure is a
// cause text that names the document path ("open data/a.md: is a directory"),
// never a temporary or resolved name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// A replacement of one document's content in progress. The new bytes go to a
// temporary file beside the target (TempName), which Commit flushes and
// renames over it, so that a reader, or a crash, sees either the old or the
// new bytes, whole:
//  - symbolic links are followed to their final target; the link stays;
//  - an existing target must be a regular file that opens write-only (so a
//    directory, a read-only file or file system fail as that open does); a
//    FIFO, socket or device is refused ("open <path>: not a regular file
//    (character device)");
//  - the temporary file gets mode 0644 less the umask; an existing target's
//    mode and, where permitted, owner are copied to it at Commit;
//  - after the rename the directory is flushed too.
// A replacement that is not committed removes its temporary file (Abort, or
// the destructor). Every step blocks on the disk: run them off the event
// loop. One replacement is used by one thread at a time.
class Replacement {
 public:
  Replacement() = default;
  ~Replacement() { Abort(); }
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Checks the target and creates the temporary file. Called once.
  base::Error Begin(const std::string& path);
  // Appends data to the temporary file. Only after a successful Begin.
  base::Error Append(std::string_view data);
  // Flushes the temporary file and renames it over the target. On failure
  // the temporary file is gone and the target untouched, except that a
  // failed directory flush after the rename leaves the new content in place.
  base::Error Commit();
  // Closes and removes the temporary file, if any; the target is untouched.
  void Abort();

  bool Begun() const { return fd_ >= 0; }
  // Whether the target existed when Begin ran.
  bool Existed() const { return existed_; }

 private:
  friend void RemoveUnfinishedReplacements();
  base::Error fail(const char* op, int err);

  std::string path_;    // the document path, for cause texts
  std::string target_;  // after following links
  std::string temp_;
  int fd_ = -1;
  bool existed_ = false;
  uint32_t mode_ = 0;  // the existing target's mode, uid and gid
  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
  // Listed while the temporary file exists (see below).
  Replacement* prev_ = nullptr;
  Replacement* next_ = nullptr;
  bool listed_ = false;
};

// Removes the temporary file of every replacement still in progress, and
// makes any later Begin fail. For a process that is about to end with saves
// in flight (a shutdown that ran out of time): they would otherwise leave
// their temporary files behind.
void RemoveUnfinishedReplacements();

// Replaces the content of the document at path with content, as one
// Replacement. Blocks on the disk.
base::Error WriteDocument(const std::string& path, std::string_view content);

// Removes the name: unlink, else rmdir of an empty directory. When both fail
// the cause is rmdir's error, unless that is "not a directory", then
// unlink's. A symbolic link is removed itself, not its target.
base::Error RemoveDocument(const std::string& path);

}  // namespace scribbet::store
