#pragma once

// The document API: GET, POST, PUT and DELETE of one Markdown file in the
// data directory, named by the route variable "filename".

#include <memory>
#include <string>

#include "backend/internal/logger/logger.h"
#include "backend/platform/http/http.h"

namespace scribbet::api {

class APIHandler final : public http::Handler {
 public:
  APIHandler(std::string dataDir, logger::Logger& log);
  http::Awaitable<> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  http::Awaitable<> handleGet(http::ResponseWriter& w, http::Request& r);
  http::Awaitable<> handlePost(http::ResponseWriter& w, http::Request& r);
  http::Awaitable<> handlePut(http::ResponseWriter& w, http::Request& r);
  http::Awaitable<> handleDelete(http::ResponseWriter& w, http::Request& r);
  http::Awaitable<> writeError(http::ResponseWriter& w, int status, std::string_view message);

  std::string dataDir;
  logger::Logger& log;
};

// dataDir is taken exactly as given (empty means the working directory).
std::unique_ptr<APIHandler> NewAPIHandler(std::string dataDir, logger::Logger& log);

}  // namespace scribbet::api
