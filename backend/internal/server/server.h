#pragma once

// The HTTP side of scribbet: the route table, the listener task, and the
// signal-driven graceful shutdown.

#include <cstdint>
#include <memory>
#include <string>

#include "backend/internal/logger/logger.h"
#include "backend/platform/base/error.h"
#include "backend/platform/http/http.h"

namespace scribbet::server {

class Server {
 public:
  Server(std::string host, int64_t port, http::Handler& handler, logger::Logger& log);

  // Serves until the first SIGINT or SIGTERM, then shuts down gracefully
  // within 5 seconds. Returns no error after a clean shutdown, else the
  // shutdown's error ("context deadline exceeded"). A failure to listen is
  // logged, never returned.
  base::Error Start();

 private:
  std::string host;
  int64_t port;
  http::Handler& handler;
  logger::Logger& log;
};

std::unique_ptr<Server> NewServer(std::string host, int64_t port, http::Handler& handler,
                                  logger::Logger& log);

}  // namespace scribbet::server
