#pragma once

// The walk of the data directory: which files the notes folder shows, with
// the size and times of each.

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/base/error.h"

namespace scribbet::files {

// What identifies one version of a file's content: a rewrite changes the
// times (or, replaced by a rename, the inode), other programs' included.
struct FileStat {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since the Unix epoch
  int64_t ctime = 0;
  friend bool operator==(const FileStat&, const FileStat&) = default;
};

FileStat StatOf(const struct stat& st);

struct Entry {
  std::string name;  // relative to the data directory, "/" between segments
  FileStat stat;     // of the file; of its target for a symbolic link
  bool document = false;  // GET /api/<name> reads it
  bool statted = true;    // stat was taken (WalkStats)
};

// What a walk learns of each file beyond its name.
enum class WalkStats {
  kEvery,  // every file's stat
  // Only symbolic links are followed to their targets' stats, which tell
  // whether they lead to a regular file; a regular file is known as one
  // from its directory and keeps a zero stat, statted false.
  kLinks,
};

struct WalkLimits {
  size_t maxFiles = 100'000;
  int maxDepth = 64;  // segments in a name
};

struct Listing {
  std::vector<Entry> files;  // by name, in byte order
  bool truncated = false;    // there were more than maxFiles
};

// The entries of directories, kept from one walk to the next: a directory
// is not read again while its stat (inode, size, modification and change
// times in nanoseconds) is the one it was read with, and it was read at
// least settle after its last change (an entry added within the clock's
// tick of the read would keep its times). Safe for several walks at once.
class DirCache {
 public:
  explicit DirCache(std::chrono::nanoseconds settle = std::chrono::seconds(2));
  ~DirCache();
  DirCache(const DirCache&) = delete;
  DirCache& operator=(const DirCache&) = delete;

  // Directories read anew so far, by all walks.
  size_t Reads() const;

  struct State;  // walk.cc
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Whether the document API's route takes the name: at least four characters
// (code points of valid UTF-8), ending in "md", with no line feed.
bool IsDocumentName(std::string_view name);

// Every regular file below root (the data directory as given: empty text is
// the working directory), and every symbolic link to one, with the target's
// size and times. Left out, never looked into: names beginning with "." (the
// save's temporary files among them) and everything under them; directories
// whose names end in ".md"; names that are not valid UTF-8; symbolic links
// to directories or to anything else that is no regular file; anything
// deeper than maxDepth segments. Past maxFiles the rest is left out and
// truncated set, so the listing is the first maxFiles names in order.
//
// A name that vanishes or cannot be examined while the walk runs is left
// out, a directory with all below it. The walk fails only when root itself
// cannot be read ("open <root>: <cause>", "readdirent <root>: <cause>") or
// when the process runs out of descriptors or memory on the way, which
// would leave names out that are there.
//
// Directories and files are read in parallel (TaskGroup); past maxFiles
// found, the walk starts again in order, one directory at a time, up to the
// bound. With cache, directories unchanged since an earlier walk are not
// read again. Blocks on the file system: run off the event loop.
base::Result<Listing> Walk(const std::string& root,
                           const WalkLimits& limits = {},
                           DirCache* cache = nullptr,
                           WalkStats stats = WalkStats::kEvery);

}  // namespace scribbet::files
