#pragma once

// Splitting CPU-bound work over the processors: the calling thread works
// itself, and helpers from the blocking pool join in as they come free. A
// helper that starts after the work is done finds nothing and leaves, so
// the caller never waits for the pool.

#include <cstddef>
#include <functional>

namespace scribbet::files {

// Calls fn(first, last) for consecutive ranges of at most grain items that
// cover [0, n), each exactly once, on this thread and on up to helpers more
// (by default one per usable processor beyond this one). Returns when every
// call has returned. Ranges are handed out in order, so a call may use what
// calls for earlier ranges have published. fn must not throw.
void ParallelFor(size_t n, size_t grain,
                 const std::function<void(size_t, size_t)>& fn,
                 int helpers = -1);

// Work that grows as it runs: tasks may add more tasks.
class TaskGroup {
 public:
  using Task = std::function<void(TaskGroup&)>;

  // Runs first and every task added from then on, on this thread and on up
  // to helpers more (by default one per usable processor beyond this one);
  // returns when all have run. Tasks must not throw.
  static void Run(Task first, int helpers = -1);

  // Adds a task; called from a running task.
  void Add(Task task);

 private:
  struct State;
  explicit TaskGroup(State& s) : state_(s) {}
  State& state_;
};

}  // namespace scribbet::files
