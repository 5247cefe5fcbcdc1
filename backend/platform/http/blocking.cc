#include "backend/platform/http/blocking.h"

#include <sched.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

namespace scribbet::http {

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

boost::asio::thread_pool& BlockingPool() {
  // The work here mostly waits on the disk, not the processor: enough
  // threads that saves queue little behind each other's fsyncs, and that
  // the file system can commit many of them in one journal flush.
  static boost::asio::thread_pool pool(std::max(16u, 4 * UsableCpus()));
  return pool;
}

namespace internal {

Awaitable<void> RunOnPool(void (*call)(void*), void* arg) {
  co_await boost::asio::co_spawn(
      BlockingPool(),
      [call, arg]() -> Awaitable<void> {
        call(arg);
        co_return;
      },
      boost::asio::use_awaitable);
}

}  // namespace internal
}  // namespace scribbet::http
