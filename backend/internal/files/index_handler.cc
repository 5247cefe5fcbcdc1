// The index's questions under "/files/" (FilesHandler::handleIndex):
//
//   ?links=NAME     what document NAME links to, and what links to it
//   ?tags           every tag of the folder with its number of uses
//   ?tag=TAG        the documents that use TAG (or a tag nested in it)
//   ?headings=NAME  the headings of document NAME
//
// The first of "links", "headings", "tag" and "tags" that the query holds
// is the question ("q", a search, comes before all of them). Answers are
// JSON (notes_render.h); a name that is no listed document answers 404
// "file not found", a parameter that cannot be read (or is empty) 400
// "invalid index query", a folder that cannot be listed 500 "failed to
// index files", and a request the memory budget refuses 503 "server busy"
// with Retry-After.

#include <optional>
#include <string>
#include <string_view>

#include "backend/internal/files/handler.h"
#include "backend/internal/files/notes_render.h"
#include "backend/internal/files/query.h"
#include "backend/internal/store/answer.h"
#include "backend/platform/http/blocking.h"

namespace scribbet::files {

namespace {

enum class Question { kLinks, kHeadings, kTag, kTags };

struct Parameter {
  std::string_view key;
  Question question;
  std::string_view logged;  // the format of its received line
};

constexpr Parameter kParameters[] = {
    {"links", Question::kLinks, "Links request: %s"},
    {"headings", Question::kHeadings, "Headings request: %s"},
    {"tag", Question::kTag, "Tag request: %s"},
    {"tags", Question::kTags, "Tags request"},
};

}  // namespace

http::Awaitable<bool> FilesHandler::handleIndex(http::ResponseWriter& w,
                                                http::Request& r) {
  const Parameter* asked = nullptr;
  std::string value;
  base::Error unreadable;
  for (const Parameter& p : kParameters) {
    base::Result<std::optional<std::string>> v = QueryValue(r.rawQuery, p.key);
    if (!v.Ok()) {
      asked = &p;
      unreadable = v.Err();
      break;
    }
    if (v->has_value()) {
      asked = &p;
      value = std::move(**v);
      break;
    }
  }
  if (asked == nullptr) co_return false;
  const Question question = asked->question;
  if (question == Question::kTags) {
    log.Info(std::string(asked->logged));
  } else {
    log.Infof(std::string(asked->logged), LoggedQuery(unreadable ? r.rawQuery : value));
  }
  if (question == Question::kTag) {
    while (!value.empty() && value.front() == '#') value.erase(0, 1);
  }
  if (!unreadable && question != Question::kTags && value.empty())
    unreadable = base::Error(base::ErrorKind::kInvalid, "empty " + std::string(asked->key));
  if (unreadable) {
    log.Errorf("Error indexing files: %v", unreadable);
    co_await writeError(w, 400, "invalid index query");
    co_return true;
  }

  std::string body;
  IndexOutcome outcome = IndexOutcome::kOk;
  base::Error err = co_await http::RunBlocking([&] {
    base::Result<Listing> listing =
        Walk(dataDir, options.walk, &dirs, notes.StatsToWalk());
    if (!listing.Ok()) return listing.Err();
    switch (question) {
      case Question::kLinks: {
        LinksAnswer answer;
        outcome = notes.Links(dataDir, *listing, value, r.budget, &answer);
        if (outcome == IndexOutcome::kOk) body = LinksJSON(value, answer);
        break;
      }
      case Question::kHeadings: {
        HeadingsAnswer answer;
        outcome = notes.Headings(dataDir, *listing, value, r.budget, &answer);
        if (outcome == IndexOutcome::kOk) body = HeadingsJSON(value, answer);
        break;
      }
      case Question::kTag: {
        std::vector<TaggedDocument> documents;
        bool truncated = false;
        outcome = notes.Tagged(dataDir, *listing, value, r.budget, &documents,
                               &truncated);
        if (outcome == IndexOutcome::kOk)
          body = TaggedJSON(value, documents, truncated);
        break;
      }
      case Question::kTags: {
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
    log.Errorf("Error indexing files: %v", err);
    co_await writeError(w, 500, "failed to index files");
    co_return true;
  }
  switch (outcome) {
    case IndexOutcome::kNotFound:
      log.Errorf("Error indexing files: %v",
                 base::Error(base::ErrorKind::kNotFound,
                             "no document listed as " + LoggedQuery(value)));
      co_await writeError(w, 404, "file not found");
      co_return true;
    case IndexOutcome::kRefused:
      log.Errorf("Index refused: %v",
                 base::Error("memory budget exhausted reading documents"));
      w.Header().Set("Retry-After", std::to_string(store::kRetryAfterSeconds));
      co_await writeError(w, 503, "server busy");
      co_return true;
    case IndexOutcome::kOk:
      break;
  }
  co_await writeJSON(w, std::move(body));
  co_return true;
}

}  // namespace scribbet::files
