#pragma once

// A replacement of one document's content: the new bytes go to a temporary
// file beside the target (TempName), which then takes the target's place by
// a rename, so that a reader, or a crash, sees either the old or the new
// bytes, whole:
//  - symbolic links are followed to their final target; the link stays (a
//    replacement that must not replace anything takes the name itself);
//  - an existing target must be a regular file that opens write-only (so a
//    directory, a read-only file or file system fail as that open does); a
//    FIFO, socket or device is refused ("open <path>: not a regular file
//    (character device)");
//  - the temporary file gets mode 0644 less the umask; an existing target's
//    mode and, where permitted, owner are copied to it before it is named;
//  - the folder is held open from the start, so that a folder renamed or
//    removed meanwhile fails the replacement (nothing is written to where
//    it went) and its temporary file is still removed.
// A replacement that does not take the target's place removes its
// temporary file (Abort, or the destructor). Every step blocks on the disk:
// run them off the event loop. One replacement is used by one thread at a
// time. Failures name the document path, never a temporary or resolved
// name.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/internal/store/tags.h"
#include "backend/platform/base/error.h"

namespace scribbet::store {

class Replacement {
 public:
  Replacement() = default;
  ~Replacement() {
    Abort();
    closeFolder();
  }
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Checks the target and creates the temporary file. Called once.
  // createOnly: the target is the name itself, never a link's target.
  base::Error Begin(const std::string& path, bool createOnly = false);
  // Appends data to the temporary file. Only after a successful Begin.
  base::Error Append(std::string_view data);
  // After the last Append: gives the temporary file the existing target's
  // owner and mode, and fixes Tag().
  base::Error Finish();
  // Starts writing the temporary file's data to the disk without waiting
  // for it, so that the Syncs of several replacements overlap.
  void StartSync();
  // Flushes the temporary file's data to the disk (once: later calls do
  // nothing).
  base::Error Sync();
  // Renames the temporary file over the target, or for createOnly to the
  // target's name only where it is free (else *taken, "create <path>: file
  // exists"). Fails, leaving the target untouched, when the folder is no
  // longer where the path names it. The temporary file is gone afterwards,
  // renamed or removed. The rename is not yet durable: SyncFolder.
  base::Error Install(bool* taken);
  // Flushes the folder, making an Install durable.
  base::Error SyncFolder() const;
  // Finish, Sync, Install and SyncFolder in one, under the target's lock:
  // the whole of a replacement that waits for no other.
  base::Error Commit();
  // Closes and removes the temporary file, if any; the target is untouched.
  void Abort();

  bool Begun() const { return fd_ >= 0; }
  // Whether the target existed when Begin ran.
  bool Existed() const { return existed_; }
  // The tag of the bytes appended, quotes included; after Finish.
  const std::string& Tag() const { return tag_; }
  // The folder of the target, open for its names, and the target's name in
  // it: where its lock and its state are.
  int Folder() const { return dirfd_; }
  const std::string& Name() const { return name_; }
  // The folder's device and inode, as Begin found them.
  dev_t FolderDevice() const { return dir_.st_dev; }
  ino_t FolderInode() const { return dir_.st_ino; }
  const std::string& Path() const { return path_; }

 private:
  friend void RemoveUnfinishedReplacements();
  base::Error fail(const char* op, int err);
  void unlist();
  void closeFolder();

  std::string path_;     // the document path, for cause texts
  std::string dirPath_;  // of the target's folder
  std::string name_;     // the target's name in it
  std::string temp_;     // the temporary file's name in it
  int dirfd_ = -1;
  bool dirReadable_ = false;  // else open for its names only
  struct stat dir_ = {};
  int fd_ = -1;
  bool createOnly_ = false;
  bool synced_ = false;
  bool existed_ = false;
  uint32_t mode_ = 0;  // the existing target's mode, uid and gid
  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
  TagBuilder digest_;
  std::string tag_;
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

}  // namespace scribbet::store
