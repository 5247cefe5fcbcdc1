// Placeholder until the engine lands.
#include "backend/platform/http/server.h"

namespace scribbet::http {

struct Server::Impl {};

Server::Server(std::string, Handler&, Options) : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;
base::Error Server::ListenAndServe() { return base::Error("http engine not built yet"); }
base::Error Server::Shutdown(std::chrono::steady_clock::duration) { return {}; }
int Server::Port() const { return 0; }
bool Server::IsServerClosed(const base::Error& err) {
  return err.Message() == "http: Server closed";
}

}  // namespace scribbet::http
