// Placeholder until the router lands.
#include "backend/platform/router/router.h"

namespace scribbet::router {

struct Router::Route {};

std::string CleanPath(std::string_view path) { return std::string(path); }
Router::Router() = default;
Router::~Router() = default;
void Router::HandleTemplate(std::string_view, http::Handler&) {}
void Router::HandlePrefix(std::string_view, http::Handler&) {}
http::Awaitable<> Router::ServeHTTP(http::ResponseWriter& w, http::Request&) {
  w.WriteHeader(501);
  co_return;
}

}  // namespace scribbet::router
