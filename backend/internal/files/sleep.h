#pragma once

// Coroutines that wait for one another without holding a thread: a waiter
// is parked with its executor, and whoever wakes it, from any thread, posts
// its resumption there.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <utility>

#include "backend/platform/http/http.h"

namespace scribbet::files {

// A suspended coroutine; Wake resumes it on its own executor, once.
class Sleeper {
 public:
  template <class Handler>
  explicit Sleeper(Handler handler)
      : resume_(std::make_unique<Resume<Handler>>(std::move(handler))) {}
  void Wake() { resume_->Post(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Post() = 0;
  };
  template <class Handler>
  struct Resume final : Base {
    explicit Resume(Handler h) : handler(std::move(h)) {}
    void Post() override {
      auto ex = boost::asio::get_associated_executor(handler);
      boost::asio::post(ex, std::move(handler));
    }
    Handler handler;
  };
  std::unique_ptr<Base> resume_;
};

// Suspends the calling coroutine and calls park(sleeper) with mu held: park
// keeps the sleeper (moving it away) to wake later and returns true, or
// returns false to go on at once. Whoever keeps a sleeper must wake it.
template <class Park>
http::Awaitable<void> SleepUnless(std::mutex& mu, Park park) {
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void()>(
      [&](auto handler) {
        Sleeper s(std::move(handler));
        std::unique_lock lock(mu);
        if (park(s)) return;
        lock.unlock();
        s.Wake();
      },
      boost::asio::use_awaitable);
}

}  // namespace scribbet::files
