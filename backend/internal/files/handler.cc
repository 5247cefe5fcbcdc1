#include "backend/internal/files/handler.h"

#include <optional>
#include <utility>

#include "backend/internal/api/api.h"
#include "backend/internal/api/document.h"
#include "backend/internal/api/json.h"
#include "backend/internal/api/origin.h"
#include "backend/internal/api/save.h"
#include "backend/internal/files/query.h"
#include "backend/internal/files/render.h"
#include "backend/platform/base/text/utf8.h"
#include "backend/platform/http/blocking.h"

namespace scribbet::files {

namespace {

constexpr std::string_view kDocumentsElsewhere =
    "documents are saved through /api/";
constexpr std::string_view kInvalidName = "invalid file name";

// The file server's view of the folder: files only, none hidden, and no
// file's own HTML or SVG may run script on the editor's origin.
fileserver::Options FolderFiles() {
  fileserver::Options o;
  o.stripPrefix = std::string(kPrefix.substr(0, kPrefix.size() - 1));
  o.directories = false;
  o.specialFiles = false;
  o.hideDotNames = true;
  o.exactValidators = true;
  // Every document gets a tag of its content, which the editor can check
  // against what it saved without reading the document back.
  o.contentTagBytes = api::kMaxBodyBytes;
  o.headers.Set("Content-Security-Policy", "sandbox");
  o.headers.Set("X-Content-Type-Options", "nosniff");
  return o;
}

// Why an attachment may not be stored under name, or empty text.
std::string_view RefusedName(std::string_view name) {
  if (name.empty() || name.back() == '/' || !base::text::ValidUtf8(name))
    return kInvalidName;
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return kInvalidName;
    // A hidden name would never be listed nor served.
    if (c == '.' && (i == 0 || name[i - 1] == '/')) return kInvalidName;
  }
  if (IsDocumentName(name)) return kDocumentsElsewhere;
  return {};
}

bool IsGetOrHead(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

}  // namespace

FilesHandler::FilesHandler(std::string dir, logger::Logger& l, Options o)
    : dataDir(std::move(dir)),
      log(l),
      options(o),
      files(dataDir, FolderFiles()),
      index(o.search) {}

http::Awaitable<> FilesHandler::ServeHTTP(http::ResponseWriter& w,
                                          http::Request& r) {
  if (r.path == kPrefix) {
    if (!IsGetOrHead(r.method)) {
      co_await writeError(w, 405, "method not allowed");
      co_return;
    }
    base::Result<std::optional<std::string>> text = SearchText(r.rawQuery);
    if (!text.Ok()) {
      log.Infof("Search request: %s", r.rawQuery);
      log.Errorf("Error searching files: %v", text.Err());
      co_await writeError(w, 400, "invalid search query");
      co_return;
    }
    if (text->has_value() && !(*text)->empty()) {
      co_await handleSearch(w, **text);
    } else {
      co_await handleList(w);
    }
    co_return;
  }
  if (IsGetOrHead(r.method)) {
    co_await files.ServeHTTP(w, r);
    co_return;
  }
  if (r.method == "PUT") {
    co_await handlePut(w, r);
    co_return;
  }
  co_await writeError(w, 405, "method not allowed");
}

http::Awaitable<> FilesHandler::handleList(http::ResponseWriter& w) {
  log.Info("List request");
  std::string body;
  base::Error err = co_await http::RunBlocking([&] {
    base::Result<Listing> listing = Walk(dataDir, options.walk, &dirs);
    if (!listing.Ok()) return listing.Err();
    body = ListingJSON(*listing);
    // The editor lists the folder when it opens: its first search then
    // finds the documents read already.
    index.WarmInBackground(dataDir, std::move(*listing));
    return base::Error();
  });
  if (err) {
    log.Errorf("Error listing files: %v", err);
    co_await writeError(w, 500, "failed to list files");
    co_return;
  }
  co_await writeJSON(w, std::move(body));
}

http::Awaitable<> FilesHandler::handleSearch(http::ResponseWriter& w,
                                             const std::string& text) {
  log.Infof("Search request: %s", text);
  std::string body;
  base::Error err = co_await http::RunBlocking([&] {
    // A document read anew needs no stat, kept content takes its own.
    base::Result<Listing> listing =
        Walk(dataDir, options.walk, &dirs, WalkStats::kLinks);
    if (!listing.Ok()) return listing.Err();
    // What the search had to read is kept after the answer, not before.
    body = SearchJSON(text, index.Search(dataDir, *listing, text,
                                         SearchIndex::Keep::kInBackground));
    return base::Error();
  });
  if (err) {
    log.Errorf("Error searching files: %v", err);
    co_await writeError(w, 500, "failed to search files");
    co_return;
  }
  co_await writeJSON(w, std::move(body));
}

http::Awaitable<> FilesHandler::handlePut(http::ResponseWriter& w,
                                          http::Request& r) {
  const std::string name = r.path.substr(kPrefix.size());
  log.Infof("PUT request for attachment: %s", name);
  // What is left of an unread body cannot be told from the next request.
  const bool unreadBody = r.body != nullptr && r.body->Length() != 0;
  if (api::IsCrossOrigin(r)) {
    log.Errorf("Cross-origin request refused for attachment: %s", name);
    if (unreadBody) w.Header().Set("Connection", "close");
    co_await writeError(w, 403, "cross-origin request refused");
    co_return;
  }
  if (std::string_view why = RefusedName(name); !why.empty()) {
    log.Errorf("Error writing attachment %s: %v", name,
               base::Error(std::string(why)));
    if (unreadBody) w.Header().Set("Connection", "close");
    co_await writeError(w, 400, why);
    co_return;
  }
  // Saved as the document API saves: streamed to a temporary file beside
  // it and renamed over it once whole.
  api::SaveOutcome saved = co_await api::SaveBody(
      api::DocumentPath(dataDir, name), r, api::kMaxBodyBytes);
  switch (saved.kind) {
    case api::SaveOutcome::Kind::kCreated:
      w.WriteHeader(201);
      co_return;
    case api::SaveOutcome::Kind::kReplaced:
      w.WriteHeader(200);
      co_return;
    case api::SaveOutcome::Kind::kBodyError:
      log.Errorf("Error reading request body: %v", saved.cause);
      w.Header().Set("Connection", "close");
      co_await writeError(w, 400, "invalid request body");
      co_return;
    case api::SaveOutcome::Kind::kWriteError:
      log.Errorf("Error writing attachment %s: %v", name, saved.cause);
      // As the document API's PUT says it, new file or not.
      co_await writeError(w, 500, "failed to update file");
      co_return;
    case api::SaveOutcome::Kind::kBusy:
      log.Errorf("Save refused for attachment %s: %v", name, saved.cause);
      w.Header().Set("Retry-After", std::to_string(api::kRetryAfterSeconds));
      w.Header().Set("Connection", "close");  // the body stays unread
      co_await writeError(w, 503, "server busy");
      co_return;
  }
}

http::Awaitable<> FilesHandler::writeJSON(http::ResponseWriter& w,
                                          std::string body) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  co_await w.Write(body);
}

http::Awaitable<> FilesHandler::writeError(http::ResponseWriter& w, int status,
                                           std::string_view message) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  co_await w.Write(api::ErrorBody(message));
}

std::unique_ptr<FilesHandler> NewFilesHandler(std::string dataDir,
                                              logger::Logger& log) {
  return std::make_unique<FilesHandler>(std::move(dataDir), log);
}

}  // namespace scribbet::files
