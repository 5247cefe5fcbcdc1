#include "backend/platform/http/blocking.h"

#include <algorithm>
#include <thread>

namespace scribbet::http {

boost::asio::thread_pool& BlockingPool() {
  // Enough threads that a few slow fsyncs never queue behind each other.
  static boost::asio::thread_pool pool(
      std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace scribbet::http
