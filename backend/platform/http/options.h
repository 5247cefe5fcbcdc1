#pragma once

// The engine's bounds and size, as its owner sets them when it makes a Server.

#include <chrono>
#include <cstddef>
#include <memory>

namespace scribbet::http {

class TlsConfig;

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
  // The least pace of a peer while the engine waits on it: at least
  // minRateBytes in every minRateWindow of a request's head (from its first
  // byte), of its body (from the handler's first wait for it) and of the
  // answer (from the first time the peer's socket is full). A head or body
  // slower than that is answered 408 and the connection closed; an answer,
  // its connection closes. 0 bytes: no such rule.
  size_t minRateBytes = 1024;
  std::chrono::milliseconds minRateWindow{std::chrono::seconds(10)};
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
  // Connections held at most, shared fairly among the clients
  // (clients.h); past it, the idle connections that waited longest close
  // to make room. 0: the descriptor limit, less a part kept for files.
  size_t maxConns = 0;
  // Event-loop threads; 0 means one per processor.
  unsigned threads = 0;
  // The certificate to speak TLS with (tls.h); null: plain HTTP.
  std::shared_ptr<TlsConfig> tls{};
  // Run on each event-loop thread: loopStart once as it starts, afterTurn
  // after every turn of its loop (once the handlers that were ready have
  // run, before it waits for more) and once as it ends; for what the
  // turn's handlers left to write out together (held log lines). Null:
  // nothing.
  void (*loopStart)() = nullptr;
  void (*afterTurn)() = nullptr;
};

}  // namespace scribbet::http
