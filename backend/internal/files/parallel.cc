#include "backend/internal/files/parallel.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "backend/platform/http/blocking.h"

namespace scribbet::files {

namespace {

int DefaultHelpers(int helpers) {
  if (helpers >= 0) return helpers;
  return static_cast<int>(http::UsableCpus()) - 1;
}

// Helpers that may start after the work is done: each checks in under the
// lock, and once the caller has closed the door none touches the work.
class Helpers {
 public:
  // Enters; false when the work is over.
  bool Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++inside_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--inside_ == 0) left_.notify_all();
  }
  // Lets no more helpers in and waits for those inside.
  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    left_.wait(lock, [&] { return inside_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable left_;
  int inside_ = 0;
  bool closed_ = false;
};

template <class Fn>
void Post(const std::shared_ptr<Helpers>& door, Fn work) {
  boost::asio::post(http::BlockingPool(), [door, work] {
    if (!door->Enter()) return;
    work();
    door->Leave();
  });
}

}  // namespace

void ParallelFor(size_t n, size_t grain,
                 const std::function<void(size_t, size_t)>& fn, int helpers) {
  if (n == 0) return;
  grain = std::max<size_t>(grain, 1);
  const size_t pieces = (n + grain - 1) / grain;
  helpers = static_cast<int>(std::min<size_t>(
      static_cast<size_t>(std::max(DefaultHelpers(helpers), 0)), pieces - 1));
  auto next = std::make_shared<std::atomic<size_t>>(0);
  auto run = [next, n, grain, &fn] {
    for (;;) {
      size_t first = next->fetch_add(grain, std::memory_order_relaxed);
      if (first >= n) return;
      fn(first, std::min(n, first + grain));
    }
  };
  if (helpers == 0) {
    run();
    return;
  }
  auto door = std::make_shared<Helpers>();
  for (int h = 0; h < helpers; ++h) Post(door, run);
  run();
  door->Close();
}

struct TaskGroup::State {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<Task> queue;
  size_t unfinished = 0;  // queued or running
  int waiting = 0;        // workers asleep in ready.wait

  // Runs tasks until none is queued or running.
  void Work() {
    TaskGroup group(*this);
    std::unique_lock lock(mu);
    for (;;) {
      if (queue.empty() && unfinished != 0) {
        ++waiting;
        ready.wait(lock, [&] { return !queue.empty() || unfinished == 0; });
        --waiting;
      }
      if (queue.empty()) return;
      Task task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      task(group);
      task = nullptr;
      lock.lock();
      if (--unfinished == 0) ready.notify_all();
    }
  }
};

void TaskGroup::Add(Task task) {
  bool wake;
  {
    std::lock_guard lock(state_.mu);
    state_.queue.push_back(std::move(task));
    ++state_.unfinished;
    wake = state_.waiting > 0;
  }
  // A wake-up costs a system call: only for a worker that sleeps.
  if (wake) state_.ready.notify_one();
}

void TaskGroup::Run(Task first, int helpers) {
  auto state = std::make_shared<State>();
  state->queue.push_back(std::move(first));
  state->unfinished = 1;
  helpers = std::max(DefaultHelpers(helpers), 0);
  std::shared_ptr<Helpers> door;
  if (helpers > 0) {
    door = std::make_shared<Helpers>();
    for (int h = 0; h < helpers; ++h) Post(door, [state] { state->Work(); });
  }
  state->Work();
  if (door) door->Close();
}

}  // namespace scribbet::files
