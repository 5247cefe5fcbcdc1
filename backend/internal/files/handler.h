#pragma once

// The notes folder under "/files/": the listing and search of the data
// directory, its files read-only, and attachments stored into it.
//
//   GET, HEAD /files/           the listing (JSON), with an ETag once its
//                               files have settled (If-None-Match: 304)
//   GET, HEAD /files/?q=TEXT    the documents that hold TEXT (JSON)
//   GET, HEAD /files/?links=NAME, ?tags, ?tag=TAG, ?headings=NAME
//                               the folder's index of links, tags and
//                               headings (JSON, index_handler.cc)
//   GET, HEAD /files/<path>     the file, by the static file server's rules
//   PUT /files/<path>           stores an attachment (201 new, 200 replaced;
//                               412 with "If-None-Match: *" where the name
//                               is taken, or where If-Match fails)
//
// Any other method answers 405 with the document API's JSON body and no log
// line. Errors are the document API's JSON error bodies.

#include <memory>
#include <string>
#include <string_view>

#include "backend/internal/files/note_index.h"
#include "backend/internal/files/query.h"
#include "backend/internal/files/search.h"
#include "backend/internal/files/shared_listing.h"
#include "backend/internal/files/turns.h"
#include "backend/internal/files/walk.h"
#include "backend/internal/logger/logger.h"
#include "backend/platform/fileserver/fileserver.h"
#include "backend/platform/http/http.h"

namespace scribbet::files {

// The path prefix of the route.
inline constexpr std::string_view kPrefix = "/files/";

struct Options {
  WalkLimits walk;
  SearchLimits search;
};

class FilesHandler final : public http::Handler {
 public:
  // dataDir is taken exactly as given, as the document API takes it.
  FilesHandler(std::string dataDir, logger::Logger& log, Options options = {});
  // Reached through the path prefix "/files/" with a canonical path.
  http::Awaitable<> ServeHTTP(http::ResponseWriter& w,
                              http::Request& r) override;

 private:
  http::Awaitable<> handleList(http::ResponseWriter& w, http::Request& r);
  http::Awaitable<> handleSearch(http::ResponseWriter& w, http::Request& r,
                                 const std::string& text);
  // Answers a question to the folder's index (index_handler.cc).
  http::Awaitable<> handleIndex(http::ResponseWriter& w, http::Request& r,
                                const base::Result<IndexQuery>& asked);
  http::Awaitable<> handlePut(http::ResponseWriter& w, http::Request& r);
  http::Awaitable<> writeJSON(http::ResponseWriter& w, std::string_view body);
  // 503 with Retry-After.
  http::Awaitable<> writeBusy(http::ResponseWriter& w);
  // detail, when not empty, goes into the body's "detail" member.
  http::Awaitable<> writeError(http::ResponseWriter& w, int status,
                               std::string_view message,
                               std::string_view detail = {});

  std::string dataDir;
  logger::Logger& log;
  Options options;
  fileserver::FileServer files;
  DirCache dirs;
  SearchIndex index;
  NoteIndex notes;
  SharedListing listings;
  Turns searches;
};

std::unique_ptr<FilesHandler> NewFilesHandler(std::string dataDir,
                                              logger::Logger& log);

}  // namespace scribbet::files
