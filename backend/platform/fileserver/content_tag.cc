#include "backend/platform/fileserver/content_tag.h"

// The plain digest functions: they keep no state of the library's (the
// EVP ones set up per-thread state that threads of a pool never give back),
// and are deprecated in OpenSSL 3 for their lack of providers only.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

namespace scribbet::fileserver {

namespace {

// Tags kept at most; past it they are all forgotten (each costs one read to
// get back).
constexpr size_t kMaxKept = 4096;
constexpr size_t kPiece = 256 * 1024;

int64_t Nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Nanos(ts);
}

uint64_t Key(const struct stat& st) {
  return static_cast<uint64_t>(st.st_dev) * 0x9e3779b97f4a7c15ULL ^
         static_cast<uint64_t>(st.st_ino);
}

std::atomic<uint64_t> nextTableId{1};

// A kept tag as a thread copied it from a table: it stands for the same
// stat, settled, as long as the file's stat is that one (a table's entry
// for one stat never changes its tag; it is only dropped or replaced by an
// entry for another stat).
struct Near {
  uint64_t table = 0;  // ContentTags::id_; 0: empty
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0, mtime = 0, ctime = 0;
  std::string tag;
};
// Few: a thread serves the same few documents over and over, and every
// thread that finds tags holds this many.
constexpr size_t kNear = 16;
thread_local std::array<Near, kNear> nearTags;

std::string Hex(const unsigned char* md, size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (size_t i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string Digest(std::string_view bytes) {
  // Not the one-shot SHA256(): in OpenSSL 3 it fetches the digest through
  // the provider machinery, which on first use loads the library's
  // configuration and touches about 2 MiB of its code and tables.
  SHA256_CTX ctx;
  unsigned char md[SHA256_DIGEST_LENGTH];
  if (SHA256_Init(&ctx) != 1 ||
      SHA256_Update(&ctx, bytes.data(), bytes.size()) != 1 ||
      SHA256_Final(md, &ctx) != 1)
    return {};
  return Hex(md, sizeof md);
}

std::string ContentDigest(int fd, int64_t size) {
  SHA256_CTX ctx;
  if (SHA256_Init(&ctx) != 1) return {};
  thread_local std::vector<char> buf(kPiece);
  int64_t at = 0;
  while (at < size) {
    size_t want = static_cast<size_t>(
        std::min<int64_t>(size - at, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};  // an error, or shorter than its stat said
    if (SHA256_Update(&ctx, buf.data(), static_cast<size_t>(n)) != 1) return {};
    at += n;
  }
  unsigned char md[SHA256_DIGEST_LENGTH];
  if (SHA256_Final(md, &ctx) != 1) return {};
  return Hex(md, sizeof md);
}

ContentTags::ContentTags(std::chrono::nanoseconds settle)
    : settle_(settle.count()), id_(nextTableId.fetch_add(1)) {}

std::string ContentTags::Find(const struct stat& st) {
  const int64_t mtime = Nanos(st.st_mtim), ctime = Nanos(st.st_ctim);
  const uint64_t key = Key(st);
  Near& near = nearTags[key % kNear];
  if (near.table == id_ && near.dev == st.st_dev && near.ino == st.st_ino &&
      near.size == st.st_size && near.mtime == mtime && near.ctime == ctime)
    return near.tag;
  std::lock_guard lock(mu_);
  auto it = kept_.find(key);
  if (it != kept_.end() && it->second.size == st.st_size &&
      it->second.mtime == mtime && it->second.ctime == ctime &&
      mtime <= it->second.readAt - settle_ &&
      ctime <= it->second.readAt - settle_) {
    near = {id_,   st.st_dev, st.st_ino,     st.st_size,
            mtime, ctime,     it->second.tag};
    return it->second.tag;
  }
  return {};
}

void ContentTags::Keep(const struct stat& st, int64_t readAtNanos,
                       std::string tag) {
  std::lock_guard lock(mu_);
  if (kept_.size() >= kMaxKept) kept_.clear();
  kept_[Key(st)] = {st.st_size, Nanos(st.st_mtim), Nanos(st.st_ctim),
                    readAtNanos, std::move(tag)};
}

std::string ContentTags::Get(int fd, const struct stat& st) {
  if (std::string kept = Find(st); !kept.empty()) return kept;
  const int64_t readAt = Now();
  std::string digest = ContentDigest(fd, st.st_size);
  struct stat after;
  if (digest.empty() || ::fstat(fd, &after) != 0 ||
      after.st_size != st.st_size ||
      Nanos(after.st_mtim) != Nanos(st.st_mtim) ||
      Nanos(after.st_ctim) != Nanos(st.st_ctim))
    return {};
  std::string tag = "\"" + digest + "\"";
  Keep(st, readAt, tag);
  return tag;
}

}  // namespace scribbet::fileserver
