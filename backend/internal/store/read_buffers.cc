#include "backend/internal/store/read_buffers.h"

#include <atomic>
#include <utility>

namespace scribbet::store {

ReadBuffers::Shard& ReadBuffers::mine() {
  // The same for every pool: a thread keeps its place in all of them.
  static std::atomic<size_t> dealt{0};
  thread_local const size_t index =
      dealt.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shards_[index];
}

ReadBuffers::Lease::Lease(ReadBuffers& pool) : pool_(pool) {
  Shard& shard = pool_.mine();
  std::lock_guard lock(shard.mu);
  if (!shard.free.empty()) {
    buf_ = std::move(shard.free.back());
    shard.free.pop_back();
  }
}

ReadBuffers::Lease::~Lease() {
  if (buf_.capacity() > kMaxKeptBytes) return;
  Shard& shard = pool_.mine();
  std::lock_guard lock(shard.mu);
  if (shard.free.size() < kMaxKeptPerShard) {
    // Room for all it may keep, so that keeping one never allocates.
    shard.free.reserve(kMaxKeptPerShard);
    shard.free.push_back(std::move(buf_));
  }
}

size_t ReadBuffers::Kept() {
  size_t n = 0;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    n += shard.free.size();
  }
  return n;
}

}  // namespace scribbet::store
