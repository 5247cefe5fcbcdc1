#include "backend/internal/files/handler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>
#include <utility>

#include "backend/internal/api/origin.h"
#include "backend/internal/files/listing_tag.h"
#include "backend/internal/files/query.h"
#include "backend/internal/files/render.h"
#include "backend/internal/store/answer.h"
#include "backend/internal/store/document.h"
#include "backend/internal/store/exclusive.h"
#include "backend/internal/store/save.h"
#include "backend/internal/store/temp_name.h"
#include "backend/platform/base/fd.h"
#include "backend/platform/base/text/utf8.h"
#include "backend/platform/fileserver/conditional.h"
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
  o.contentTagBytes = store::kMaxBodyBytes;
  o.headers.Set("Content-Security-Policy", "sandbox");
  o.headers.Set("X-Content-Type-Options", "nosniff");
  return o;
}

// Why an attachment may not be stored under name, or empty text.
std::string_view RefusedName(std::string_view name) {
  if (name.empty() || name.back() == '/' || !base::text::ValidUtf8(name))
    return kInvalidName;
  size_t segment = 0;  // bytes of the name's element so far
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return kInvalidName;
    // A hidden name would never be listed nor served.
    if (c == '.' && (i == 0 || name[i - 1] == '/')) return kInvalidName;
    segment = c == '/' ? 0 : segment + 1;
    // Longer than any file system takes.
    if (segment > NAME_MAX) return kInvalidName;
  }
  if (IsDocumentName(name)) return kDocumentsElsewhere;
  return {};
}

bool IsGetOrHead(std::string_view method) {
  return method == "GET" || method == "HEAD";
}

int64_t NowNanos() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Whether If-Match, If-None-Match and If-Unmodified-Since allow replacing
// the file at path as it is now, by the tags and dates a GET gives it. A
// name that holds no file has no tag: If-Match never matches it.
bool PreconditionsMet(const http::Headers& headers, const std::string& path,
                      fileserver::FileServer& files) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (headers.Has("If-Match")) return false;
    return fileserver::EvaluateConditions("PUT", headers, std::nullopt)
               .outcome != fileserver::Outcome::kPreconditionFailed;
  }
  std::string tag = files.TagOf(fd.Get(), st);
  return fileserver::EvaluateConditions(
             "PUT", headers,
             fileserver::Validator(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), tag)
             .outcome != fileserver::Outcome::kPreconditionFailed;
}

}  // namespace

FilesHandler::FilesHandler(std::string dir, logger::Logger& l, Options o)
    : dataDir(std::move(dir)),
      log(l),
      options(o),
      files(dataDir, FolderFiles()),
      index(o.search),
      notes(index) {}

http::Awaitable<> FilesHandler::ServeHTTP(http::ResponseWriter& w,
                                          http::Request& r) {
  if (r.path == kPrefix) {
    if (!IsGetOrHead(r.method)) {
      co_await writeError(w, 405, "method not allowed");
      co_return;
    }
    base::Result<std::optional<std::string>> text = SearchText(r.rawQuery);
    if (!text.Ok()) {
      log.Infof("Search request: %s", LoggedQuery(r.rawQuery));
      log.Errorf("Error searching files: %v", text.Err());
      co_await writeError(w, 400, "invalid search query");
      co_return;
    }
    if (text->has_value() && !(*text)->empty()) {
      co_await handleSearch(w, r, **text);
    } else if (!co_await handleIndex(w, r)) {
      co_await handleList(w, r);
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

http::Awaitable<> FilesHandler::handleList(http::ResponseWriter& w,
                                           http::Request& r) {
  log.Info("List request");
  std::string body;
  std::optional<std::string> tag;
  bool notModified = false;
  base::Error err = co_await http::RunBlocking([&] {
    base::Result<Listing> listing = Walk(dataDir, options.walk, &dirs);
    if (!listing.Ok()) return listing.Err();
    tag = ListingTag(*listing, NowNanos(), options.search.settle);
    notModified = tag && fileserver::EvaluateConditions(r.method, r.headers,
                                                        std::nullopt, *tag)
                                 .outcome == fileserver::Outcome::kNotModified;
    if (!notModified) body = ListingJSON(*listing);
    // Nothing is read ahead: the editor lists the folder whenever it gains
    // focus, and a first search reads for itself at about ripgrep's speed.
    return base::Error();
  });
  if (err) {
    log.Errorf("Error listing files: %v", err);
    co_await writeError(w, 500, "failed to list files");
    co_return;
  }
  if (tag) w.Header().Set("ETag", *tag);
  if (notModified) {
    w.WriteHeader(304);
    co_return;
  }
  co_await writeJSON(w, std::move(body));
}

http::Awaitable<> FilesHandler::handleSearch(http::ResponseWriter& w,
                                             http::Request& r,
                                             const std::string& text) {
  log.Infof("Search request: %s", LoggedQuery(text));
  std::string body;
  bool refused = false;
  base::Error err = co_await http::RunBlocking([&] {
    // A document read anew needs no stat, kept content takes its own.
    base::Result<Listing> listing =
        Walk(dataDir, options.walk, &dirs, WalkStats::kLinks);
    if (!listing.Ok()) return listing.Err();
    // What the search had to read is kept after the answer, not before.
    SearchResult found = index.Search(
        dataDir, *listing, text, SearchIndex::Keep::kInBackground, r.budget);
    refused = found.refused;
    if (!refused) body = SearchJSON(text, found);
    return base::Error();
  });
  if (err) {
    log.Errorf("Error searching files: %v", err);
    co_await writeError(w, 500, "failed to search files");
    co_return;
  }
  if (refused) {
    log.Errorf("Search refused: %v",
               base::Error("memory budget exhausted reading documents"));
    w.Header().Set("Retry-After", std::to_string(store::kRetryAfterSeconds));
    co_await writeError(w, 503, "server busy");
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
               base::Error(base::ErrorKind::kInvalid, std::string(why)));
    if (unreadBody) w.Header().Set("Connection", "close");
    co_await writeError(w, 400, why);
    co_return;
  }
  const std::string path = store::DocumentPath(dataDir, name);
  const std::string_view noneMatch =
      Trimmed(r.headers.Get("If-None-Match").value_or(""));
  // "If-None-Match: *": only a new file, never one that replaces another.
  const bool createOnly = noneMatch == "*";
  if (!createOnly && (r.headers.Has("If-Match") || !noneMatch.empty() ||
                      r.headers.Has("If-Unmodified-Since"))) {
    // Judged against the file as it is before the body is read.
    bool met = co_await http::RunBlocking(
        [&] { return PreconditionsMet(r.headers, path, files); });
    if (!met) {
      log.Errorf("Error writing attachment %s: %v", name,
                 base::Error("precondition failed"));
      if (unreadBody) w.Header().Set("Connection", "close");
      co_await writeError(w, 412, "precondition failed");
      co_return;
    }
  }
  std::string staged;
  if (createOnly) {
    // A name taken already is refused before the body is read.
    const bool taken = co_await http::RunBlocking([&] {
      struct stat st;
      return ::lstat(path.c_str(), &st) == 0;
    });
    if (taken) {
      co_await refuseTaken(w, name, path, unreadBody);
      co_return;
    }
    // Saved whole under a hidden name beside it first, then named only if
    // the name is still free.
    staged = store::TempName(path, store::NextSalt());
  }
  // Saved as the document API saves: streamed to a temporary file beside
  // it and renamed over it once whole.
  store::SaveOutcome saved = co_await store::SaveBody(
      createOnly ? staged : path, r, store::kMaxBodyBytes);
  if (createOnly && saved.Ok()) {
    bool taken = false;
    base::Error err = co_await http::RunBlocking(
        [&] { return store::NameIfFree(staged, path, &taken); });
    if (taken) {
      co_await refuseTaken(w, name, path, false);
      co_return;
    }
    if (err) {
      saved = {store::SaveOutcome::Kind::kWriteError, std::move(err)};
    } else {
      saved.kind = store::SaveOutcome::Kind::kCreated;
    }
  }
  co_await store::AnswerSave(
      w, log, saved,
      {.name = name,
       .createdStatus = 201,
       .replacedStatus = 200,
       .writeFailedFormat = "Error writing attachment %s: %v",
       // As the document API's PUT says it, new file or not.
       .writeFailedMessage = "failed to update file",
       .refusedFormat = "Save refused for attachment %s: %v",
       // The whole path is longer than the system takes: the name's fault.
       .nameTooLongMessage = kInvalidName});
}

http::Awaitable<> FilesHandler::refuseTaken(http::ResponseWriter& w,
                                            const std::string& name,
                                            const std::string& path,
                                            bool unreadBody) {
  log.Errorf("Error writing attachment %s: %v", name,
             base::Error::PathError("create", path, EEXIST));
  if (unreadBody) w.Header().Set("Connection", "close");
  co_await writeError(w, 412, "file already exists");
}

http::Awaitable<> FilesHandler::writeJSON(http::ResponseWriter& w,
                                          std::string body) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  // A failed send means the client has gone; there is no one to tell.
  static_cast<void>(co_await w.Write(body));
}

http::Awaitable<> FilesHandler::writeError(http::ResponseWriter& w, int status,
                                           std::string_view message) {
  co_await store::WriteError(w, status, message);
}

std::unique_ptr<FilesHandler> NewFilesHandler(std::string dataDir,
                                              logger::Logger& log) {
  return std::make_unique<FilesHandler>(std::move(dataDir), log);
}

}  // namespace scribbet::files
