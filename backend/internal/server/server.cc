// Placeholder until the server lifecycle lands.
#include "backend/internal/server/server.h"

namespace scribbet::server {

Server::Server(std::string h, int64_t p, http::Handler& hd, logger::Logger& l)
    : host(std::move(h)), port(p), handler(hd), log(l) {}

base::Error Server::Start() { return base::Error("server not built yet"); }

std::unique_ptr<Server> NewServer(std::string host, int64_t port, http::Handler& handler,
                                  logger::Logger& log) {
  return std::make_unique<Server>(std::move(host), port, handler, log);
}

}  // namespace scribbet::server
