/*
 * Counts the bytes held under one mutex; Take sleeps until Give has made room.
 */
#include "backend/internal/files/read_gate.h"

#include <algorithm>

namespace scribbet::files {

void ReadGate::Take(size_t n) {
  std::unique_lock lock(mu_);
  // With nothing held any n passes, or one above the limit would wait forever.
  freed_.wait(lock, [&] { return held_ == 0 || held_ + n <= limit_; });
  held_ += n;
  peak_ = std::max(peak_, held_);
}

void ReadGate::Force(size_t n) {
  std::lock_guard lock(mu_);
  held_ += n;
  peak_ = std::max(peak_, held_);
}

void ReadGate::Give(size_t n) {
  {
    std::lock_guard lock(mu_);
    held_ -= std::min(n, held_);
  }
  // Waiters want different sizes, so waking just one might wake one that still does not fit.
  freed_.notify_all();
}

size_t ReadGate::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

size_t ReadGate::Peak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

}  // namespace scribbet::files
