#include "backend/platform/http/blocking.h"

#include <sched.h>

#include <algorithm>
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
  // Enough threads that a few slow fsyncs never queue behind each other.
  static boost::asio::thread_pool pool(std::max(4u, UsableCpus()));
  return pool;
}

}  // namespace scribbet::http
