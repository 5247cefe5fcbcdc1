#pragma once

// A bound on the bytes that searches hold at once for documents they read
// anew (their content not kept): however many searches run, together they
// hold at most the limit, and a read that does not fit waits until one
// ahead of it is done.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace scribbet::files {

class ReadGate {
 public:
  explicit ReadGate(size_t limit) : limit_(limit) {}
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  // Waits until n bytes fit under the limit, then takes them. n larger than
  // the limit waits until nothing else is held. A caller must hold nothing
  // of the gate while it waits, so that waiters never wait on each other.
  void Take(size_t n);
  // Takes n bytes at once, past the limit if need be: for growth that
  // memory already holds, by a caller that holds bytes of the gate.
  void Force(size_t n);
  // Gives back n bytes taken by Take or Force.
  void Give(size_t n);

  size_t Held() const;
  // The most held at once since the gate was made.
  size_t Peak() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t held_ = 0;
  size_t peak_ = 0;
};

}  // namespace scribbet::files
