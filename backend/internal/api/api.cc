// Placeholder until the document API lands.
#include "backend/internal/api/api.h"

namespace scribbet::api {

APIHandler::APIHandler(std::string dir, logger::Logger& l) : dataDir(std::move(dir)), log(l) {}

http::Awaitable<> APIHandler::ServeHTTP(http::ResponseWriter& w, http::Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(501);
  co_await w.Write("document API not built yet\n");
}

http::Awaitable<> APIHandler::handleGet(http::ResponseWriter&, http::Request&) { co_return; }
http::Awaitable<> APIHandler::handlePost(http::ResponseWriter&, http::Request&) { co_return; }
http::Awaitable<> APIHandler::handlePut(http::ResponseWriter&, http::Request&) { co_return; }
http::Awaitable<> APIHandler::handleDelete(http::ResponseWriter&, http::Request&) { co_return; }
http::Awaitable<> APIHandler::writeError(http::ResponseWriter&, int, std::string_view) {
  co_return;
}

std::unique_ptr<APIHandler> NewAPIHandler(std::string dataDir, logger::Logger& log) {
  return std::make_unique<APIHandler>(std::move(dataDir), log);
}

}  // namespace scribbet::api
