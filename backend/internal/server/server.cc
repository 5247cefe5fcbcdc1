#include "backend/internal/server/server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "backend/platform/http/blocking.h"

namespace scribbet::server {

namespace {

// The signal queue: a pipe into which the handler puts at most one byte per
// subscription, so the first signal is taken and every later one absorbed.
int quitPipe[2] = {-1, -1};
std::atomic_flag quitFull = ATOMIC_FLAG_INIT;

void OnSignal(int) {
  int saved = errno;
  if (!quitFull.test_and_set()) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(quitPipe[1], &b, 1);
  }
  errno = saved;
}

sigset_t QuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Subscribes the queue to SIGINT and SIGTERM. From here on neither signal
// ends the process by its default action.
base::Error SubscribeQuit() {
  if (quitPipe[0] < 0 && ::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Error("signal queue: " + base::ErrnoDescription(errno));
  }
  // A queue made by an earlier call is emptied, so each Start waits for a
  // signal of its own.
  char b;
  while (::read(quitPipe[0], &b, 1) > 0) {
  }
  quitFull.clear();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sa.sa_mask = QuitSignals();
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return {};
}

// Blocks until one signal can be taken from the queue.
void WaitQuit() {
  pollfd p{quitPipe[0], POLLIN, 0};
  char b;
  while (::read(quitPipe[0], &b, 1) != 1) ::poll(&p, 1, -1);
}

}  // namespace

Server::Server(std::string h, int64_t p, http::Handler& hd, logger::Logger& l)
    : host(std::move(h)), port(p), handler(hd), log(l) {}

Server::~Server() {
  // After a clean shutdown the listener task has ended; after a failed one
  // it was let go together with the engine, which ends with the process.
  if (listener.joinable()) listener.join();
}

void Server::listen() {
  log.Infof("Server listening on %s:%d", host, port);
  if (afterListening) boost::asio::post(http::BlockingPool(), afterListening);
  base::Error err = srv->ListenAndServe();
  if (!http::Server::IsServerClosed(err)) log.Errorf("Server error: %v", err);
}

base::Error Server::Start() {
  router = std::make_unique<router::Router>();
  if (auto err = router->HandleTemplate(kAPIRoute, handler)) return err;
  if (folder != nullptr) {
    if (auto err = router->HandlePrefix(kFilesRoute, *folder)) return err;
  }
  files = std::make_unique<fileserver::FileServer>(std::string(kFrontendDir));
  frontEnd = std::make_unique<FrameHeaders>(*files);
  if (auto err = router->HandlePrefix("/", *frontEnd)) return err;
  hostCheck = std::make_unique<HostCheck>(
      HostAllowList(host, MachineName(), allowedHosts), *router, log);
  std::string addr = host + ":" + std::to_string(port);

  // The queue is subscribed before the listener task starts, so that a
  // signal sent once "Server listening on" has been logged always finds it.
  if (auto err = SubscribeQuit()) return err;

  // Every thread made from here on (the listener task, the engine's event
  // loops, the blocking pool) starts with both signals blocked, so that they
  // reach only this thread and never interrupt the engine's system calls.
  sigset_t block = QuitSignals(), old;
  pthread_sigmask(SIG_BLOCK, &block, &old);
  http::BlockingPool();
  srv = std::make_unique<http::Server>(addr, *hostCheck);
  base::Error spawnErr;
  try {
    listener = std::thread([this] { listen(); });
  } catch (const std::system_error& e) {
    spawnErr = base::Error(std::string("listener task: ") + e.what());
  }
  sigset_t mine = old;
  sigdelset(&mine, SIGINT);
  sigdelset(&mine, SIGTERM);
  pthread_sigmask(SIG_SETMASK, &mine, nullptr);
  if (spawnErr) return spawnErr;

  WaitQuit();
  log.Info("Shutting down server...");
  base::Error err = srv->Shutdown(kShutdownTimeout);
  if (err) {
    log.Errorf("Server shutdown error: %v", err);
    // Busy connections are still being served; the engine and the listener
    // task are left running until the process ends.
    listener.detach();
    static_cast<void>(srv.release());
    return err;
  }
  log.Info("Server stopped");
  listener.join();
  return {};
}

std::unique_ptr<Server> NewServer(std::string host, int64_t port,
                                  http::Handler& handler, logger::Logger& log) {
  return std::make_unique<Server>(std::move(host), port, handler, log);
}

}  // namespace scribbet::server
