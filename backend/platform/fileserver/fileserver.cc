// Placeholder until the file server lands.
#include "backend/platform/fileserver/fileserver.h"

namespace scribbet::fileserver {

FileServer::FileServer(std::string root) : root_(std::move(root)) {}

http::Awaitable<> FileServer::ServeHTTP(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(501);
  co_await w.Write("file server not built yet\n");
}

}  // namespace scribbet::fileserver
