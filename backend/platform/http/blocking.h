#pragma once

// Runs blocking work (fsync, large file I/O) off the event loop, so that other
// connections on the same thread keep being served.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// Runs fn() on the blocking pool and resumes the caller on its own executor
// with the result. fn must not throw.
template <class F>
Awaitable<std::invoke_result_t<F&>> RunBlocking(F fn) {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      BlockingPool(), [&fn]() -> Awaitable<R> { co_return fn(); },
      boost::asio::use_awaitable);
}

}  // namespace scribbet::http
