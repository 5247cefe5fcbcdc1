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
  // Request line and header together, counted exactly.
  size_t maxHeaderBytes = 1052672;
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

  static bool IsServerClosed(const base::Error& err);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace scribbet::http
