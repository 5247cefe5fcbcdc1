#pragma once

// GET and HEAD /healthz, for a service manager or a monitor: 200 "ok" while
// the data directory can be opened, else 503 with the reason, or with
// "unavailable" for a client that may not know it. One open and close of
// the directory, no walk, no log line; any other method is 405.

#include <string>
#include <string_view>

#include "backend/internal/server/causes.h"
#include "backend/platform/http/http.h"

namespace scribbet::server {

// The path of the health check, matched whole.
inline constexpr std::string_view kHealthRoute = "/healthz";

class HealthCheck final : public http::Handler {
 public:
  // dataDir is taken exactly as given, as the document API takes it.
  explicit HealthCheck(std::string dir, MayKnowCauses mayKnow = {})
      : dataDir(std::move(dir)), mayKnow_(std::move(mayKnow)) {}
  http::Awaitable<> ServeHTTP(http::ResponseWriter& w,
                              http::Request& r) override;

 private:
  std::string dataDir;
  MayKnowCauses mayKnow_;
};

}  // namespace scribbet::server
