#pragma once

// Entity tags of documents, the same that the notes folder (/files/) gives
// them: the SHA-256 of the bytes in lower-case hex, in quotes, for every
// file a save can write (up to kMaxBodyBytes); a larger file's tag comes
// from its stat.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace scribbet::store {

// The tag of a document holding bytes.
std::string TagOfBytes(std::string_view bytes);

// The tag of the open regular file fd whose fstat is st, read from it (or
// kept by its stat once it had settled, as the folder keeps them). Empty
// when it changed while it was read. Blocks on the file.
std::string TagOfFile(int fd, const struct stat& st);

// When a read of a file starts (CLOCK_REALTIME, in nanoseconds), for
// TagOfRead.
int64_t ReadStamp();

// The tag of bytes, all of the open file fd whose fstat before the read
// was st, read from stamp (ReadStamp) on: the one kept by st while the file
// is unchanged since, else made of the bytes, and kept when the file did
// not change while it was read.
std::string TagOfRead(int fd, const struct stat& st, int64_t stamp,
                      std::string_view bytes);

// Whether the open file fd still has the stat st (size, times, inode), so
// that what was read of it before matches a tag made by st.
bool SameFile(int fd, const struct stat& st);

// The tag of bytes given in pieces, as a save writes them.
class TagBuilder {
 public:
  TagBuilder();
  void Add(std::string_view piece);
  // The tag of everything added; call once, at the end.
  std::string Finish();

 private:
  // OpenSSL's SHA256_CTX, kept opaque here.
  alignas(8) unsigned char ctx_[112];
};

}  // namespace scribbet::store
