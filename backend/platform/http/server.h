#pragma once

// The HTTP/1.1 engine: a listener, one event loop per thread, a connection
// served on one of them from accept to close, the engine's own answers (400,
// 431, 503, OPTIONS *), and a graceful shutdown.

#include <chrono>
#include <memory>
#include <string>

#include "backend/platform/base/error.h"
#include "backend/platform/http/budget.h"
#include "backend/platform/http/http.h"
#include "backend/platform/http/options.h"

namespace scribbet::http {

class Server {
 public:
  // addr is "host:port" exactly as it will be resolved; nothing is opened yet.
  Server(std::string addr, Handler& handler, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket: from its return on, connections wait in
  // its backlog and Port is known. Fails with why ("listen tcp
  // 127.0.0.1:8080: bind: address already in use"), or with a kClosed error
  // after a shutdown. Listening again does nothing.
  base::Error Listen();
  // Accepts and serves until Shutdown; listens first when Listen was not
  // called. Always returns an error: of kind kClosed ("http: Server
  // closed") after a shutdown, else why listening or accepting failed.
  base::Error Serve();
  // Listen, then Serve.
  base::Error ListenAndServe();

  // Stops accepting, closes idle connections at once and new ones once they
  // have stayed silent past the silent grace, and waits for the busy ones:
  // until none is left, or until timeout, after which it fails with
  // "context deadline exceeded" (kTimeout) and leaves them running. Safe to
  // call from any thread, also before or while Serve starts.
  base::Error Shutdown(std::chrono::steady_clock::duration timeout);

  // The port the listener is bound to once listening, else 0.
  int Port() const;

  // The bound on request bytes held in memory; null when unbounded.
  const MemoryBudget* Budget() const;

  // Whether err is the one Serve returns after a shutdown.
  static bool IsServerClosed(const base::Error& err) {
    return err.Is(base::ErrorKind::kClosed);
  }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace scribbet::http
