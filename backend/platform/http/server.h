#pragma once

// The HTTP/1.1 engine: a listener, one io_context per thread, a coroutine per
// connection, its own answers (400, 431, OPTIONS *), and graceful shutdown.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "backend/platform/base/error.h"
#include "backend/platform/http/http.h"

namespace scribbet::http {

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

  // Opens the listening socket and serves until Shutdown. Always returns an
  // error: ServerClosed() after a shutdown, else why listening or accepting
  // failed ("listen tcp 127.0.0.1:8080: bind: address already in use").
  base::Error ListenAndServe();

  // Stops accepting, closes idle connections and waits for busy ones, polling
  // with a growing pause. Fails with "context deadline exceeded" when busy
  // connections remain after timeout. Safe to call from any thread, also
  // before or while ListenAndServe starts.
  base::Error Shutdown(std::chrono::steady_clock::duration timeout);

  // The port the listener is bound to once listening, else 0.
  int Port() const;

  // The bound on request bytes held in memory; null when unbounded.
  const MemoryBudget* Budget() const;

  static bool IsServerClosed(const base::Error& err);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace scribbet::http
