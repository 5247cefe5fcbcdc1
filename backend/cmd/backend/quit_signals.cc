/*
 * Turns SIGINT and SIGTERM into something a thread can wait for: the constructor blocks both in
 * the calling thread, and Wait then takes a pending one synchronously, so no signal handler is
 * needed.
 */
#include "backend/cmd/backend/quit_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

namespace scribbet::backend {

namespace {

sigset_t Signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

QuitSignals::QuitSignals() {
  sigset_t set = Signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int QuitSignals::Wait() {
  sigset_t set = Signals();
  for (;;) {
    int sig = sigwaitinfo(&set, nullptr);
    if (sig > 0) return sig;
    // Interrupted by another signal's handler: wait on.
    if (errno != EINTR) return -1;
  }
}

}  // namespace scribbet::backend
