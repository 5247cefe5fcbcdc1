#pragma once

// The handler-facing types of the HTTP engine: headers, the request a handler
// receives, the response writer it answers through, and the handler itself.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/base/error.h"
#include "backend/platform/http/budget.h"
#include "backend/platform/http/headers.h"
#include "backend/platform/http/snapshot.h"

namespace scribbet::http {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

struct ReadResult {
  size_t n = 0;     // bytes placed in the buffer
  base::Error err;  // set on failure; n == 0 and no err means end of body
};

// A request body as a stream of bytes as they arrive. Chunked bodies come out
// decoded. A peer that closes before the end gives "unexpected EOF" (kEof), a
// stalled read "i/o timeout" (kTimeout), bad chunk framing kInvalid, chunk
// lines or trailers past the head limit kTooLarge. The first Read sends "100
// Continue" when asked for.
class Body {
 public:
  virtual ~Body() = default;
  virtual Awaitable<ReadResult> Read(std::span<char> buf) = 0;
  // Waits, holding no buffer, until a Read would find bytes without
  // waiting, or the body has ended or failed (the error Read would give);
  // so that a reader need take its buffer only once there is something to
  // put in it. Bodies that cannot tell return at once.
  virtual Awaitable<base::Error> Wait() { co_return base::Error(); }
  // The length announced by Content-Length, or -1 when it is not known
  // (chunked, or no body framing at all means 0).
  virtual int64_t Length() const = 0;
};

// Reads a body to its end. More than limit bytes fail with "request body
// too large" (kTooLarge), without reading the rest.
Awaitable<base::Result<std::string>> ReadAll(Body& body, size_t limit);

// Route variables: name -> captured text, attached by the router.
using Vars = std::vector<std::pair<std::string, std::string>>;

// What a request's connection tells its handler while it runs; the engine
// provides it.
class ClientWatch {
 public:
  virtual ~ClientWatch() = default;
  // See Request::ClientGone.
  virtual std::stop_token Gone() = 0;
};

struct Request {
  std::string method;     // as received, case kept
  std::string target;     // the raw request-target
  std::string path;       // decoded path of the target (no query)
  std::string rawPath;    // the path as received, escapes kept
  std::string rawQuery;   // after "?", as received
  bool hasQuery = false;  // whether the target held a "?"
  std::string scheme;     // of an absolute-form target, else empty
  std::string host;       // of an absolute-form target, else empty
  int versionMajor = 1;
  int versionMinor = 1;
  Headers headers;
  std::string remoteAddr;  // "ip:port" of the peer
  bool tls = false;        // the request came over TLS
  Vars vars;
  Body* body = nullptr;  // never null for a request the engine hands out
  // The engine's bound on request bytes held in memory: a handler that keeps
  // a buffer for this request's body reserves it here (BudgetLease). Null
  // means unbounded.
  MemoryBudget* budget = nullptr;
  // Spare pipes of the connection's thread, for a FileSnapshot taken while
  // serving this request; a snapshot made there without a source takes the
  // same ones. Null: each snapshot makes its own.
  PipeSource* pipes = nullptr;

  // Set by the engine; null for a request made without a connection.
  ClientWatch* watch = nullptr;

  // The route variable of that name, or empty text.
  std::string_view Var(std::string_view name) const;

  // A token whose stop is requested once the client has gone (closed its
  // side of the connection, or reset it) while this request is answered,
  // for work that is not worth finishing for nobody, such as a search on
  // other threads (std::stop_token is safe to test from any thread, and a
  // std::stop_callback can wake a wait). Call it on the handler's own
  // thread. The connection is watched from the first call on, once the
  // body has been read to its end (until then a failed read of the body
  // tells); bytes of a next request that arrive meanwhile are kept for it.
  // A token that never stops without a connection.
  std::stop_token ClientGone() {
    return watch != nullptr ? watch->Gone() : std::stop_token();
  }
};

// How a handler answers. Set headers, then a status once, then body bytes;
// Write without a status first implies 200. The engine adds Date and frames
// the body: a body finished within 2048 bytes gets its Content-Length, a
// longer one is chunked (HTTP/1.1) or close-delimited (HTTP/1.0), unless the
// handler set Content-Length itself. A handler that sets "Connection: close"
// makes the connection close after the answer.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The headers of the answer; changes after WriteHeader have no effect.
  virtual Headers& Header() = 0;
  // Fixes the status and the headers; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Sends body bytes (dropped for HEAD). An error means the client is gone
  // (kBrokenPipe, kReset, kTimeout when it read nothing for the write
  // timeout) or the answer can take no more (kInvalid).
  virtual Awaitable<base::Error> Write(std::string_view data) = 0;
  // Sends count bytes of the open file fd starting at offset, without holding
  // them in memory. The handler sets Content-Length first.
  virtual Awaitable<base::Error> SendFile(int fd, int64_t offset,
                                          int64_t count) = 0;
  // Sends the bytes a snapshot holds and empties it. The handler sets
  // Content-Length first.
  virtual Awaitable<base::Error> SendSnapshot(FileSnapshot& snapshot) = 0;
  // Whether the status has been written.
  virtual bool WroteHeader() const = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Awaitable<> ServeHTTP(ResponseWriter& w, Request& r) = 0;
};

// A Handler made of a callable.
class HandlerFunc final : public Handler {
 public:
  using Fn = std::function<Awaitable<>(ResponseWriter&, Request&)>;
  explicit HandlerFunc(Fn fn) : fn_(std::move(fn)) {}
  Awaitable<> ServeHTTP(ResponseWriter& w, Request& r) override {
    return fn_(w, r);
  }

 private:
  Fn fn_;
};

// The reason phrase of a status code ("Not Found"), or empty text.
std::string_view StatusText(int status);

}  // namespace scribbet::http
