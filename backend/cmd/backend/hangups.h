#pragma once

// SIGHUP as a request to read the certificate again. Made in the main
// thread before any other thread starts, like QuitSignals: the signal is
// blocked in every thread and taken by the one Serve starts, so that it
// neither ends the process nor interrupts a system call.

#include <functional>

namespace scribbet::backend {

class Hangups {
 public:
  Hangups();
  Hangups(const Hangups&) = delete;
  Hangups& operator=(const Hangups&) = delete;

  // Calls each, on a thread of its own, once for every SIGHUP from now on
  // until the process ends.
  void Serve(std::function<void()> each);
};

}  // namespace scribbet::backend
