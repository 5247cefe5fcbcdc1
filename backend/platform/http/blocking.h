#pragma once

// Runs blocking work (fsync, large file I/O) off the event loop, so that other
// connections on the same thread keep being served.

#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "backend/platform/http/http.h"

namespace scribbet::http {

// The processors this process may run on (its affinity mask), at least 1.
// hardware_concurrency() counts every processor of the machine, which
// oversubscribes a server pinned to a few of them.
unsigned UsableCpus();

// The process's pool for blocking work, started at first use.
boost::asio::thread_pool& BlockingPool();

namespace internal {
// Runs call(arg) on the blocking pool and resumes the caller on its own
// executor once it returned.
Awaitable<void> RunOnPool(void (*call)(void*), void* arg);
}  // namespace internal

// Runs fn() on the blocking pool and resumes the caller on its own executor
// with the result. fn must not throw.
template <class F>
Awaitable<std::invoke_result_t<F&>> RunBlocking(F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await internal::RunOnPool([](void* f) { (*static_cast<F*>(f))(); }, &fn);
  } else {
    struct Call {
      F* fn;
      std::optional<R> result;
    } call{&fn, std::nullopt};
    co_await internal::RunOnPool(
        [](void* c) {
          auto* self = static_cast<Call*>(c);
          self->result.emplace((*self->fn)());
        },
        &call);
    co_return std::move(*call.result);
  }
}

}  // namespace scribbet::http
