#include "backend/internal/server/health.h"

#include "backend/internal/datadir/datadir.h"
#include "backend/platform/http/blocking.h"

namespace scribbet::server {

namespace {

http::Awaitable<> Answer(http::ResponseWriter& w, int status,
                         std::string body) {
  http::Headers& h = w.Header();
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // Every answer is about this moment.
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  // A failed send means the client has gone; there is no one to tell.
  static_cast<void>(co_await w.Write(body));
}

}  // namespace

http::Awaitable<> HealthCheck::ServeHTTP(http::ResponseWriter& w,
                                         http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    w.Header().Set("Allow", "GET, HEAD");
    co_await Answer(w, 405, "method not allowed\n");
    co_return;
  }
  // Off the event loop: a data directory on a hung network mount must not
  // stall the other connections of this thread.
  base::Error problem =
      co_await http::RunBlocking([this] { return datadir::Check(dataDir); });
  if (problem) {
    // Built before the co_await: GCC 12 destroys the temporaries of a
    // conditional expression in a coroutine's call twice.
    std::string body = "unavailable\n";
    if (!mayKnow_ || mayKnow_(r)) body = problem.Message() + "\n";
    co_await Answer(w, 503, std::move(body));
    co_return;
  }
  co_await Answer(w, 200, "ok\n");
}

}  // namespace scribbet::server
