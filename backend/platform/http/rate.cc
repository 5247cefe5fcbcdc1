#include "backend/platform/http/rate.h"

#include <algorithm>

namespace scribbet::http::internal {

void MinRate::Start(Clock::time_point now) {
  start_ = now;
  first_ = 0;
  count_ = 0;
  ring_.reset();
}

void MinRate::prune(Clock::time_point now) {
  while (count_ > 0 && at(0).at <= now - window_) {
    if (ring_) first_ = (first_ + 1) % kRing;
    --count_;
  }
}

void MinRate::Add(size_t n, Clock::time_point now) {
  if (!On() || n == 0) return;
  prune(now);
  if (count_ > 0) {
    Arrival& last = at(count_ - 1);
    // Close together, or no room: counted as come with the later ones,
    // which only ever moves a deadline later.
    if (now - last.first < window_ / kSlots || count_ == kRing) {
      last.at = now;
      last.bytes += n;
      return;
    }
    if (!ring_) {
      ring_ = std::make_unique<Arrival[]>(kRing);
      ring_[0] = one_;
      first_ = 0;
    }
  }
  at(count_) = Arrival{now, now, n};
  ++count_;
}

MinRate::Clock::time_point MinRate::Deadline(Clock::time_point now) {
  if (!On()) return Clock::time_point::max();
  prune(now);
  Clock::time_point due = start_ + window_;
  // The newest arrival that, with those after it, still makes the rule:
  // once it drops out of the window, the rest fall short.
  size_t sum = 0;
  for (size_t i = count_; i-- > 0;) {
    const Arrival& a = at(i);
    sum += a.bytes;
    if (sum >= bytes_) {
      due = std::max(due, a.at + window_);
      break;
    }
  }
  return due;
}

}  // namespace scribbet::http::internal
