#pragma once

// What a shutdown waits for: a count of the connections that are busy
// (accepted and not yet made, new, or holding a request), kept in one shard
// per event-loop thread so that the threads do not share a counter, and a
// wait that wakes when the count reaches zero, when told to look again, or
// at its deadline.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace scribbet::http::internal {

class Gate {
 public:
  explicit Gate(size_t shards);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void Enter(size_t shard) {
    shards_[shard].count.fetch_add(1, std::memory_order_relaxed);
  }
  // Once closing, a shard that falls to zero wakes the waiter.
  void Leave(size_t shard) {
    if (shards_[shard].count.fetch_sub(1) == 1 && closing_.load()) Wake();
  }
  size_t Count() const;

  // From now on the waiter is woken as the count falls.
  void Close() { closing_.store(true); }
  bool Closing() const { return closing_.load(); }
  // Wakes the waiter to look again.
  void Wake();

  // The wakes so far, to pass to Wait.
  uint64_t Mark();
  // Waits until the count is zero, a wake has come since mark was taken, or
  // until; true when the count is zero.
  bool Wait(uint64_t mark, std::chrono::steady_clock::time_point until);

 private:
  struct alignas(64) Shard {
    std::atomic<size_t> count{0};
  };

  std::unique_ptr<Shard[]> shards_;
  size_t size_;
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t wakes_ = 0;  // guarded by mu_
};

}  // namespace scribbet::http::internal
