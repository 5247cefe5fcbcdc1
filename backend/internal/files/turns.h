#pragma once

// At most a number of holders at once; the others wait, in the order they
// came, without holding a thread.

#include <cstddef>
#include <deque>
#include <mutex>

#include "backend/internal/files/sleep.h"
#include "backend/platform/http/http.h"

namespace scribbet::files {

class Turns {
 public:
  explicit Turns(size_t limit) : limit_(limit) {}
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Held until destroyed; move-only.
  class Turn {
   public:
    Turn() = default;
    explicit Turn(Turns* t) : turns_(t) {}
    Turn(Turn&& o) noexcept : turns_(o.turns_) { o.turns_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (turns_ != nullptr) turns_->give();
    }

   private:
    Turns* turns_ = nullptr;
  };

  // Waits for a turn.
  http::Awaitable<Turn> Take();

  size_t Held() const;

 private:
  void give();

  const size_t limit_;
  mutable std::mutex mu_;
  size_t held_ = 0;
  std::deque<Sleeper> waiting_;
};

}  // namespace scribbet::files
