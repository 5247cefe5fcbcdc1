// The questions to the folder's index under "/files/"
// (FilesHandler::handleIndex), the first of these parameters that the query
// holds (query.h):
//
//   ?links=NAME     what document NAME links to, and what links to it
//   ?headings=NAME  the headings of document NAME
//   ?tag=TAG        the documents that use TAG (or a tag nested in it)
//   ?tags           every tag of the folder with its number of uses
//
// Answers are JSON (notes_render.h). A name that is no listed document
// answers 404 "file not found"; a parameter that cannot be read, or an
// empty name or tag, 400 "invalid index query"; a folder that cannot be
// listed 500 "failed to list files", as the listing does; a request the
// memory budget refuses 503 "server busy" with Retry-After, as a search.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/files/handler.h"
#include "backend/internal/files/link_names.h"
#include "backend/internal/files/notes_render.h"
#include "backend/platform/http/blocking.h"

namespace scribbet::files {

http::Awaitable<> FilesHandler::handleIndex(
    http::ResponseWriter& w, http::Request& r,
    const base::Result<IndexQuery>& asked) {
  log.Infof("Index request: %s", LoggedQuery(r.rawQuery));
  if (!asked.Ok()) {
    log.Errorf("Error reading the index: %v", asked.Err());
    co_await writeError(w, 400, "invalid index query");
    co_return;
  }
  const IndexQuery::Kind kind = asked->kind;
  std::string value = asked->value;
  if (kind == IndexQuery::Kind::kTag) {
    while (!value.empty() && value.front() == '#') value.erase(0, 1);
  }
  if (kind != IndexQuery::Kind::kTags && value.empty()) {
    log.Errorf("Error reading the index: %v",
               base::Error(base::ErrorKind::kInvalid, "nothing asked"));
    co_await writeError(w, 400, "invalid index query");
    co_return;
  }
  // An answer that reads the folder works on every processor, as a search.
  Turns::Turn turn = co_await searches.Take();
  std::string body;
  IndexOutcome outcome = IndexOutcome::kOk;
  base::Error err = co_await http::RunBlocking([&] {
    base::Result<Listing> listing =
        Walk(dataDir, options.walk, &dirs, notes.StatsToWalk());
    if (!listing.Ok()) return listing.Err();
    switch (kind) {
      case IndexQuery::Kind::kLinks: {
        LinksAnswer answer;
        outcome = notes.Links(dataDir, *listing, value, r.budget, &answer);
        if (outcome == IndexOutcome::kOk) body = LinksJSON(value, answer);
        break;
      }
      case IndexQuery::Kind::kHeadings: {
        HeadingsAnswer answer;
        outcome = notes.Headings(dataDir, *listing, value, r.budget, &answer);
        if (outcome == IndexOutcome::kOk) body = HeadingsJSON(value, answer);
        break;
      }
      case IndexQuery::Kind::kTag: {
        std::vector<TaggedDocument> documents;
        bool truncated = false;
        outcome = notes.Tagged(dataDir, *listing, value, r.budget, &documents,
                               &truncated);
        if (outcome == IndexOutcome::kOk)
          body = TaggedJSON(LowerCase(value), documents, truncated);
        break;
      }
      case IndexQuery::Kind::kTags:
      case IndexQuery::Kind::kNone: {
        std::vector<TagCount> tags;
        bool truncated = false;
        outcome = notes.Tags(dataDir, *listing, r.budget, &tags, &truncated);
        if (outcome == IndexOutcome::kOk) body = TagsJSON(tags, truncated);
        break;
      }
    }
    return base::Error();
  });
  if (err) {
    log.Errorf("Error reading the index: %v", err);
    co_await writeError(w, 500, "failed to list files");
    co_return;
  }
  switch (outcome) {
    case IndexOutcome::kNotFound:
      log.Errorf("Error reading the index: %v",
                 base::Error(base::ErrorKind::kNotFound,
                             "no document " + LoggedQuery(value)));
      co_await writeError(w, 404, "file not found");
      co_return;
    case IndexOutcome::kRefused:
      log.Errorf("Index refused: %v",
                 base::Error("memory budget exhausted reading documents"));
      co_await writeBusy(w);
      co_return;
    case IndexOutcome::kOk:
      break;
  }
  co_await writeJSON(w, body);
}

}  // namespace scribbet::files
