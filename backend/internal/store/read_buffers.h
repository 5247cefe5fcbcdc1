#pragma once

// Buffers for reading documents, kept between requests so that serving a
// document allocates nothing once warm.

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace scribbet::store {

// A pool of string buffers. Each thread takes from and gives back to a shard
// of its own (threads are dealt the shards in turn), so that threads serving
// requests side by side never wait for each other or pass a lock's cache
// line between them. A buffer may come back on another thread than the one
// that took it (a request's coroutine can move between threads): it joins
// the shard of the thread that gives it back. A shard keeps at most
// kMaxKeptPerShard buffers of at most kMaxKeptBytes; any other is freed as
// it comes back, so that what a burst took is given back as it ends and the
// pool never holds more than kShards * kMaxKeptPerShard * kMaxKeptBytes.
class ReadBuffers {
 public:
  static constexpr size_t kShards = 16;
  static constexpr size_t kMaxKeptPerShard = 2;
  static constexpr size_t kMaxKeptBytes = 64 * 1024;

  ReadBuffers() = default;
  ReadBuffers(const ReadBuffers&) = delete;
  ReadBuffers& operator=(const ReadBuffers&) = delete;

  // One buffer, given back to its pool when the lease ends. Its size is
  // whatever its last user left (capacity, not content).
  class Lease {
   public:
    explicit Lease(ReadBuffers& pool);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::string& get() { return buf_; }

   private:
    ReadBuffers& pool_;
    std::string buf_;
  };

  // How many buffers are kept now, in all shards.
  size_t Kept();

 private:
  // Apart from its neighbours' cache lines.
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<std::string> free;
  };
  // The calling thread's shard.
  Shard& mine();

  std::array<Shard, kShards> shards_;
};

}  // namespace scribbet::store
