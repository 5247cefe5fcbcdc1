#pragma once

// Buffers for reading documents, kept between requests so that serving a
// document allocates nothing once warm.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace scribbet::store {

// A pool of string buffers shared by every thread: a buffer is taken on the
// thread that starts an answer and may come back on another, since a
// request's coroutine can move between threads. Buffers larger than
// kMaxKeptBytes and those beyond kMaxKept are freed instead of kept, so that
// an idle server holds little.
class ReadBuffers {
 public:
  static constexpr size_t kMaxKept = 16;
  static constexpr size_t kMaxKeptBytes = 128 * 1024;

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

  // How many buffers are kept now.
  size_t Kept();

 private:
  std::mutex mu_;
  std::vector<std::string> free_;
};

}  // namespace scribbet::store
