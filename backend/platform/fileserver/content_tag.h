#pragma once

// Entity tags made of a file's content: the SHA-256 of its bytes, which a
// client can compute over what it wrote itself, kept by the file's stat so
// that an unchanged file is not read for it again.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace scribbet::fileserver {

// The SHA-256 of the size bytes of the open file fd from its start, in
// lower-case hex; empty when they cannot all be read.
std::string ContentDigest(int fd, int64_t size);
// The SHA-256 of bytes, in lower-case hex.
std::string Digest(std::string_view bytes);

class ContentTags {
 public:
  // A tag is kept only when the file had not changed for settle before it
  // was read: a second change within the clock's tick could keep the stat.
  explicit ContentTags(std::chrono::nanoseconds settle);

  // The tag of the open regular file fd whose fstat is st, quotes included:
  // the kept one while st is the stat it was read under, else read anew
  // (blocking). Empty when the file changed while it was read (its stat
  // moved) or could not be read.
  std::string Get(int fd, const struct stat& st);

  // The tag kept for the file whose fstat is st, or empty text; reads
  // nothing. For a caller that reads the bytes itself. A thread keeps
  // copies of the tags it found last, so that finding one again takes no
  // lock shared with the other threads.
  std::string Find(const struct stat& st);
  // Keeps tag (quotes included) for the file whose fstat is st and whose
  // bytes were read from readAtNanos (CLOCK_REALTIME) on, as Get keeps what
  // it reads.
  void Keep(const struct stat& st, int64_t readAtNanos, std::string tag);

 private:
  struct Kept {
    int64_t size, mtime, ctime;
    int64_t readAt;
    std::string tag;
  };
  const int64_t settle_;
  const uint64_t id_;  // tells this table's copies in a thread from others'
  std::mutex mu_;
  std::unordered_map<uint64_t, Kept> kept_;  // by device and inode
};

}  // namespace scribbet::fileserver
