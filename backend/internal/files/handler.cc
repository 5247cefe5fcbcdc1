#include "backend/internal/files/handler.h"

#include <climits>
#include <ctime>
#include <optional>
#include <stop_token>
#include <utility>

#include "backend/internal/api/origin.h"
#include "backend/internal/datadir/datadir.h"
#include "backend/internal/files/listing_tag.h"
#include "backend/internal/files/note_index.h"
#include "backend/internal/files/query.h"
#include "backend/internal/files/render.h"
#include "backend/internal/files/turns.h"
#include "backend/internal/store/answer.h"
#include "backend/internal/store/document.h"
#include "backend/internal/store/save.h"
#include "backend/platform/base/text/utf8.h"
#include "backend/platform/fileserver/conditional.h"
#include "backend/platform/http/blocking.h"

namespace scribbet::files {

namespace {

constexpr std::string_view kDocumentsElsewhere =
    "documents are saved through /api/";
constexpr std::string_view kInvalidName = "invalid file name";

// The bytes of an answer given to the engine at a time.
constexpr size_t kPiece = 64 * 1024;

// Searches that run at once; the rest wait their turn.
constexpr size_t kSearchesAtOnce = 4;

// What a search's result holds in memory.
size_t Bytes(const SearchResult& result) {
  size_t bytes = sizeof(result) + result.results.capacity() * sizeof(Found);
  for (const Found& f : result.results) {
    bytes += f.name.capacity() + f.matches.capacity() * sizeof(LineMatch);
    for (const LineMatch& m : f.matches)
      bytes += m.text.capacity() + m.hits.capacity() * sizeof(Range);
  }
  return bytes;
}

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

}  // namespace

FilesHandler::FilesHandler(std::string dir, logger::Logger& l, Options o)
    : dataDir(std::move(dir)),
      log(l),
      options(o),
      files(dataDir, FolderFiles()),
      index(o.search),
      notes(index),
      listings([this]() -> base::Result<SharedListing::Walked> {
        base::Result<Listing> listing = Walk(dataDir, options.walk, &dirs);
        if (!listing.Ok()) return listing.Err();
        const int64_t now = NowNanos();
        std::optional<std::string> tag =
            ListingTag(*listing, now, options.search.settle);
        std::string digest =
            ListingTag(*listing, now, std::chrono::nanoseconds(0))
                .value_or(std::string());
        // Nothing is read ahead: the editor lists the folder whenever it
        // gains focus, and a first search reads for itself at about
        // ripgrep's speed.
        return SharedListing::Walked{std::move(*listing), std::move(tag),
                                     std::move(digest)};
      }),
      searches(kSearchesAtOnce) {}

http::Awaitable<> FilesHandler::ServeHTTP(http::ResponseWriter& w,
                                          http::Request& r) {
  // No file of the folder, nor any answer about it, may run script on the
  // editor's origin or be read as another type than it is sent as.
  w.Header().Set("Content-Security-Policy", "sandbox");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (r.path == kPrefix) {
    if (!IsGetOrHead(r.method)) {
      co_await writeError(w, 405, "method not allowed");
      co_return;
    }
    base::Result<IndexQuery> asked = IndexQueryOf(r.rawQuery);
    if (!asked.Ok() || asked->kind != IndexQuery::Kind::kNone) {
      co_await handleIndex(w, r, asked);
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
    } else {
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
  base::Result<SharedListing::Answer> got = co_await listings.Get(r.budget);
  if (!got.Ok() && got.Err().Kind() == base::ErrorKind::kBusy) {
    log.Errorf("List refused: %v", got.Err());
    co_await writeBusy(w);
    co_return;
  }
  if (!got.Ok()) {
    log.Errorf("Error listing files: %v", got.Err());
    // Of the data directory itself, in words to act on.
    const base::Error problem =
        co_await http::RunBlocking([&] { return datadir::Check(dataDir); });
    co_await writeError(w, 500, "failed to list files", problem.Message());
    co_return;
  }
  const SharedListing::Answer answer = *got;
  if (const std::optional<std::string>& tag = answer->Tag()) {
    w.Header().Set("ETag", *tag);
    if (fileserver::EvaluateConditions(r.method, r.headers, std::nullopt, *tag)
            .outcome == fileserver::Outcome::kNotModified) {
      w.WriteHeader(304);
      co_return;
    }
  }
  // Made once for every client of this walk.
  const std::string* body =
      co_await http::RunBlocking([&] { return &answer->Body(); });
  co_await writeJSON(w, *body);
}

http::Awaitable<> FilesHandler::handleSearch(http::ResponseWriter& w,
                                             http::Request& r,
                                             const std::string& text) {
  log.Infof("Search request: %s", LoggedQuery(text));
  // A search nobody waits for any more ends at its next document or
  // window, giving its turn to the next one.
  SearchStop stop;
  const std::stop_token gone = r.ClientGone();
  std::stop_callback cancel(gone, [&stop] { stop.Cancel(); });
  // Each search works on every processor: more at once would only share
  // them, while each held its listing.
  Turns::Turn turn = co_await searches.Take();
  if (stop.Cancelled()) {
    log.Info("Search stopped: the client has gone");
    co_return;
  }
  std::optional<SearchResult> found;
  base::Error err = co_await http::RunBlocking([&] {
    // A document read anew needs no stat, kept content takes its own.
    base::Result<Listing> listing =
        Walk(dataDir, options.walk, &dirs, WalkStats::kLinks);
    if (!listing.Ok()) return listing.Err();
    // What the search had to read is kept after the answer, not before.
    found = index.Search(dataDir, *listing, text,
                         SearchIndex::Keep::kInBackground, r.budget, &stop);
    return base::Error();
  });
  if (stop.Cancelled()) {
    log.Info("Search stopped: the client has gone");
    co_return;
  }
  if (err) {
    log.Errorf("Error searching files: %v", err);
    co_await writeError(w, 500, "failed to search files");
    co_return;
  }
  if (found->refused) {
    log.Errorf("Search refused: %v",
               base::Error("memory budget exhausted reading documents"));
    co_await writeBusy(w);
    co_return;
  }
  // The answer is held, charged, while the client reads it.
  http::BudgetLease held = http::BudgetLease::Take(r.budget, Bytes(*found));
  if (!held) {
    log.Errorf("Search refused: %v",
               base::Error("memory budget exhausted holding the answer"));
    co_await writeBusy(w);
    co_return;
  }
  std::string piece;
  size_t length = 0;
  // The length first, so that the answer is framed as a whole one is.
  AppendSearchHead(piece, text);
  for (size_t i = 0; i < found->results.size(); ++i) {
    length += piece.size();
    piece.clear();
    AppendFound(piece, found->results[i], i == 0);
  }
  AppendSearchTail(piece, found->truncated);
  length += piece.size();
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", std::to_string(length));
  piece.clear();
  AppendSearchHead(piece, text);
  for (size_t i = 0; i < found->results.size(); ++i) {
    AppendFound(piece, found->results[i], i == 0);
    if (piece.size() >= kPiece) {
      // A failed send means the client has gone; there is no one to tell.
      if (co_await w.Write(piece)) co_return;
      piece.clear();
    }
  }
  AppendSearchTail(piece, found->truncated);
  static_cast<void>(co_await w.Write(piece));
}

http::Awaitable<> FilesHandler::handlePut(http::ResponseWriter& w,
                                          http::Request& r) {
  const std::string name = r.path.substr(kPrefix.size());
  log.Infof("PUT request for attachment: %s", name);
  // What is left of an unread body cannot be told from the next request.
  const bool unreadBody = r.body != nullptr && r.body->Length() != 0;
  if (api::IsCrossOrigin(r)) {
    log.Errorf("Cross-origin request refused for attachment: %s (%s)", name,
               api::CrossOriginDetail(r));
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
  // Saved as the document API saves: streamed to a temporary file beside
  // it and renamed over it once whole, under its lock and only if the
  // request's preconditions hold then. With "If-None-Match: *" it replaces
  // nothing: the body is saved whole first, then named only if the name is
  // still free.
  store::SaveOutcome saved = co_await store::SaveBody(
      path, r, store::kMaxBodyBytes,
      store::PreconditionOf(r.headers, /*withDates=*/true));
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
       .nameTooLongStatus = 400,
       .nameTooLongMessage = kInvalidName});
}

http::Awaitable<> FilesHandler::writeJSON(http::ResponseWriter& w,
                                          std::string_view body) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Content-Length", std::to_string(body.size()));
  // In pieces, each sent before the next is given: a client that reads
  // slowly holds the engine to no more than one.
  for (size_t at = 0; at < body.size(); at += kPiece) {
    // A failed send means the client has gone; there is no one to tell.
    if (co_await w.Write(body.substr(at, kPiece))) co_return;
  }
}

http::Awaitable<> FilesHandler::writeBusy(http::ResponseWriter& w) {
  w.Header().Set("Retry-After", std::to_string(store::kRetryAfterSeconds));
  co_await writeError(w, 503, "server busy");
}

http::Awaitable<> FilesHandler::writeError(http::ResponseWriter& w, int status,
                                           std::string_view message,
                                           std::string_view detail) {
  co_await store::WriteError(w, status, message, detail);
}

std::unique_ptr<FilesHandler> NewFilesHandler(std::string dataDir,
                                              logger::Logger& log) {
  return std::make_unique<FilesHandler>(std::move(dataDir), log);
}

}  // namespace scribbet::files
