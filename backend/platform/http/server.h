#pragma once

// The HTTP/1.1 engine: a listener, one event loop per thread, a connection
// served on one of them from accept to close, the engine's own answers (400,
// 431, 503, OPTIONS *), and a graceful shutdown.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "backend/platform/base/error.h"
#include "backend/platform/http/budget.h"
#include "backend/platform/http/http.h"

namespace scribbet::http {

// The engine's bounds. The defaults are the server's; tests set smaller ones.
struct Options {
  // A request head must be complete this long after its first byte.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(60)};
  // A body read that makes no progress this long fails with "i/o timeout".
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
  // A connection silent this long since it was accepted or answered closes.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // A connection whose peer takes none of the answer's bytes this long
  // closes.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  // Request line and header together, counted exactly. A chunk-size line
  // (with its extensions), or the last chunk with its trailers, may take
  // what the head left of it.
  size_t maxHeaderBytes = 1052672;
  // Request bytes held in memory by all connections together: the engine's
  // buffers and heads, and what handlers reserve through Request::budget.
  // A request that would pass it is answered 503 with Retry-After. 0 means
  // unbounded.
  size_t memoryBudget = 64 << 20;
  // A connection that has sent nothing for more than this many whole
  // seconds since its accept counts as idle for a shutdown, which closes
  // it; a younger one may be a request on its way, and is waited for.
  std::chrono::seconds silentGrace{5};
  // Event-loop threads; 0 means one per processor.
  unsigned threads = 0;
};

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
