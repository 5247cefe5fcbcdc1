#pragma once

// The document API: GET, POST, PUT and DELETE of one Markdown file in the
// data directory, named by the route variable "filename".

#include <memory>
#include <string>
#include <string_view>

#include "backend/internal/logger/logger.h"
#include "backend/internal/store/read_buffers.h"
#include "backend/platform/http/http.h"

namespace scribbet::api {

class APIHandler final : public http::Handler {
 public:
  APIHandler(std::string dataDir, logger::Logger& log);
  // Reached only through the API route, so "filename" is always attached,
  // non-empty, relative and free of "." and ".." segments.
  http::Awaitable<> ServeHTTP(http::ResponseWriter& w,
                              http::Request& r) override;

 private:
  http::Awaitable<> handleGet(http::ResponseWriter& w, http::Request& r);
  http::Awaitable<> handlePost(http::ResponseWriter& w, http::Request& r);
  http::Awaitable<> handlePut(http::ResponseWriter& w, http::Request& r);
  http::Awaitable<> handleDelete(http::ResponseWriter& w, http::Request& r);
  // POST and PUT differ only in these three.
  http::Awaitable<> handleWrite(http::ResponseWriter& w, http::Request& r,
                                std::string_view receivedFormat, int okStatus,
                                std::string_view failMessage);
  // Answers 403 when a write comes from another origin; true when it did.
  http::Awaitable<bool> refuseCrossOrigin(http::ResponseWriter& w,
                                          http::Request& r,
                                          std::string_view filename);
  http::Awaitable<> writeError(http::ResponseWriter& w, int status,
                               std::string_view message);

  std::string dataDir;
  logger::Logger& log;
  // Memory for reading documents, reused across requests.
  store::ReadBuffers buffers;
};

// dataDir is taken exactly as given (empty means the working directory); it
// is neither checked nor created.
std::unique_ptr<APIHandler> NewAPIHandler(std::string dataDir,
                                          logger::Logger& log);

}  // namespace scribbet::api
