#pragma once

// The document API: GET, POST, PUT and DELETE of one Markdown file in the
// data directory, named by the route variable "filename".

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "backend/internal/api/read_buffers.h"
#include "backend/internal/logger/logger.h"
#include "backend/platform/http/http.h"

namespace scribbet::api {

// The largest request body accepted by POST and PUT (decoded bytes of a
// chunked body count); a larger one is answered 400 and its connection
// closed.
inline constexpr size_t kMaxBodyBytes = 32 * 1024 * 1024;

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
  ReadBuffers buffers;
};

// dataDir is taken exactly as given (empty means the working directory); it
// is neither checked nor created.
std::unique_ptr<APIHandler> NewAPIHandler(std::string dataDir,
                                          logger::Logger& log);

}  // namespace scribbet::api
