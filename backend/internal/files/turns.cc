/*
 * Hands out a bounded number of turns; a released turn passes straight to the longest waiter, so
 * the count falls only when nobody waits.
 */
#include "backend/internal/files/turns.h"

#include <optional>
#include <utility>

namespace scribbet::files {

http::Awaitable<Turns::Turn> Turns::Take() {
  co_await SleepUnless(mu_, [&](Sleeper& s) {
    if (held_ < limit_ && waiting_.empty()) {
      ++held_;
      return false;
    }
    waiting_.push_back(std::move(s));
    return true;
  });
  // A waiter is woken with the turn its waker gave over (give).
  co_return Turn(this);
}

size_t Turns::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void Turns::give() {
  std::optional<Sleeper> next;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      --held_;
      return;
    }
    // held_ stays unchanged: at limit 2 it remains 2, so no newcomer can slip in before the woken
    // waiter.
    next.emplace(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  next->Wake();
}

}  // namespace scribbet::files
