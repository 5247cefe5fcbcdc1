#pragma once

// SIGINT and SIGTERM as requests to quit. Made in the main thread before any
// other thread starts, a QuitSignals blocks both signals there, and so in
// every thread started from then on: neither ends the process by its default
// action any more, nor interrupts a system call. They wait, pending, until
// Wait takes one; a signal that comes while one is pending is absorbed.

namespace scribbet::backend {

class QuitSignals {
 public:
  QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;
  // The signals stay blocked: later ones are absorbed until the process
  // ends.
  ~QuitSignals() = default;

  // Blocks until SIGINT or SIGTERM is taken; returns its number.
  int Wait();
};

}  // namespace scribbet::backend
