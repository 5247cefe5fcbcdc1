#include "backend/cmd/backend/hangups.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace scribbet::backend {

namespace {

sigset_t Hangup() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

Hangups::Hangups() {
  sigset_t set = Hangup();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void Hangups::Serve(std::function<void()> each) {
  std::thread([each = std::move(each)] {
    sigset_t set = Hangup();
    for (;;) {
      if (sigwaitinfo(&set, nullptr) == SIGHUP) each();
    }
  }).detach();
}

}  // namespace scribbet::backend
