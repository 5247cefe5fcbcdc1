#include "backend/internal/store/tags.h"

// The plain digest functions, as the folder's tags use them: they keep no
// state of the library's, and are deprecated in OpenSSL 3 for their lack of
// providers only.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <time.h>

#include <chrono>
#include <new>

#include "backend/internal/store/save.h"
#include "backend/platform/fileserver/content_tag.h"
#include "backend/platform/fileserver/fileserver.h"

namespace scribbet::store {

namespace {

static_assert(sizeof(SHA256_CTX) <= 112 && alignof(SHA256_CTX) <= 8);

// As long as the folder waits before it keeps a tag by a file's stat.
constexpr std::chrono::seconds kSettle{2};

fileserver::ContentTags& KeptTags() {
  // Never destroyed: a thread may still read a tag while the process ends.
  static auto* tags = new fileserver::ContentTags(kSettle);
  return *tags;
}

std::string Quoted(const std::string& digest) { return "\"" + digest + "\""; }

}  // namespace

std::string TagOfBytes(std::string_view bytes) {
  return Quoted(fileserver::Digest(bytes));
}

std::string TagOfFile(int fd, const struct stat& st) {
  if (st.st_size <= static_cast<off_t>(kMaxBodyBytes))
    return KeptTags().Get(fd, st);
  return fileserver::EntityTag(st);
}

int64_t ReadStamp() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string TagOfRead(int fd, const struct stat& st, int64_t stamp,
                      std::string_view bytes) {
  const bool unchanged = SameFile(fd, st);
  if (unchanged) {
    if (std::string kept = KeptTags().Find(st); !kept.empty()) return kept;
  }
  std::string tag = TagOfBytes(bytes);
  if (unchanged && static_cast<uint64_t>(st.st_size) == bytes.size())
    KeptTags().Keep(st, stamp, tag);
  return tag;
}

bool SameFile(int fd, const struct stat& st) {
  struct stat now;
  return ::fstat(fd, &now) == 0 && now.st_ino == st.st_ino &&
         now.st_dev == st.st_dev && now.st_size == st.st_size &&
         now.st_mtim.tv_sec == st.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == st.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
}

namespace {

SHA256_CTX* Ctx(unsigned char* storage) {
  return std::launder(reinterpret_cast<SHA256_CTX*>(storage));
}

}  // namespace

TagBuilder::TagBuilder() { SHA256_Init(new (ctx_) SHA256_CTX); }

void TagBuilder::Add(std::string_view piece) {
  SHA256_Update(Ctx(ctx_), piece.data(), piece.size());
}

std::string TagBuilder::Finish() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Final(md, Ctx(ctx_));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 + 2 * sizeof md);
  out += '"';
  for (unsigned char b : md) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  out += '"';
  return out;
}

}  // namespace scribbet::store
