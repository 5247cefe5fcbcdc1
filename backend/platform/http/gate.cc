/*
 * Sums the counts of the shards and lets a waiter sleep until the sum is zero, a wake arrives or
 * its deadline passes.
 */
#include "backend/platform/http/gate.h"

namespace scribbet::http::internal {

Gate::Gate(size_t shards)
    : shards_(std::make_unique<Shard[]>(shards)), size_(shards) {}

size_t Gate::Count() const {
  size_t n = 0;
  for (size_t i = 0; i < size_; ++i) n += shards_[i].count.load();
  return n;
}

void Gate::Wake() {
  {
    std::lock_guard lock(mu_);
    ++wakes_;
  }
  cv_.notify_all();
}

uint64_t Gate::Mark() {
  std::lock_guard lock(mu_);
  return wakes_;
}

bool Gate::Wait(uint64_t mark, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  // Comparing with mark catches a wake sent between Mark and this wait, which a bare notification
  // would lose.
  cv_.wait_until(lock, until, [&] { return wakes_ != mark || Count() == 0; });
  return Count() == 0;
}

}  // namespace scribbet::http::internal
