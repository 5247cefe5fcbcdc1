#pragma once

// The least pace at which a peer must move bytes while the engine waits on
// it: a request's head, its body, and the answer the peer takes. From the
// first byte on, every window of the given length must carry at least the
// given bytes, so that a peer trickling a byte now and then cannot hold a
// connection, its buffers and its handler for as long as it likes. Only
// time spent waiting on the peer counts against it: bytes the engine had not
// yet asked for were waiting, not late.

#include <chrono>
#include <cstddef>
#include <memory>

namespace scribbet::http::internal {

class MinRate {
 public:
  using Clock = std::chrono::steady_clock;

  // At least bytes in every window; a zero window or zero bytes is no rule.
  void Set(size_t bytes, std::chrono::milliseconds window) {
    bytes_ = bytes;
    window_ = window;
  }
  bool On() const { return bytes_ > 0 && window_.count() > 0; }

  // The phase begins: its first window ends one window from now.
  void Start(Clock::time_point now);
  // n bytes moved at now.
  void Add(size_t n, Clock::time_point now);
  // When a wait that begins now fails the rule if no byte comes first:
  // the end of the first window, from now on, that would carry too few.
  // Clock::time_point::max() when there is no rule.
  Clock::time_point Deadline(Clock::time_point now);

 private:
  // Arrivals within the last window, oldest first; those that came within
  // a slot's time of an entry's first share it, timed at the latest.
  struct Arrival {
    Clock::time_point first;
    Clock::time_point at;
    size_t bytes = 0;
  };
  static constexpr size_t kSlots = 16;
  static constexpr size_t kRing = kSlots + 1;

  Arrival& at(size_t i) { return i == 0 && !ring_ ? one_ : ring_[(first_ + i) % kRing]; }
  // Drops arrivals that no window from now on can count.
  void prune(Clock::time_point now);

  size_t bytes_ = 0;
  std::chrono::milliseconds window_{0};
  Clock::time_point start_;
  // The first arrival is kept in place; a phase that takes more reads (a
  // slow or a long one, seldom) gets the ring, so that a connection whose
  // heads come whole holds none.
  Arrival one_;
  std::unique_ptr<Arrival[]> ring_;
  size_t first_ = 0;  // of the ring
  size_t count_ = 0;
};

}  // namespace scribbet::http::internal
