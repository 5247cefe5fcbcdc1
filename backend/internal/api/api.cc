#include "backend/internal/api/api.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "backend/internal/api/origin.h"
#include "backend/internal/store/answer.h"
#include "backend/internal/store/document.h"
#include "backend/internal/store/read_buffers.h"
#include "backend/internal/store/save.h"
#include "backend/internal/store/tags.h"
#include "backend/platform/http/blocking.h"
#include "backend/platform/http/snapshot.h"

namespace scribbet::api {

namespace {

// Below this a copy costs less than the pipe's extra system calls.
constexpr int64_t kSnapshotFromBytes = 16 * 1024;

}  // namespace

APIHandler::APIHandler(std::string dir, logger::Logger& l)
    : dataDir(std::move(dir)), log(l) {}

http::Awaitable<> APIHandler::ServeHTTP(http::ResponseWriter& w,
                                        http::Request& r) {
  const std::string& m = r.method;
  switch (m.size()) {
    case 3:
      if (m == "GET") {
        co_await handleGet(w, r);
        co_return;
      }
      if (m == "PUT") {
        co_await handlePut(w, r);
        co_return;
      }
      break;
    case 4:
      if (m == "POST") {
        co_await handlePost(w, r);
        co_return;
      }
      break;
    case 6:
      if (m == "DELETE") {
        co_await handleDelete(w, r);
        co_return;
      }
      break;
  }
  co_await writeError(w, 405, "method not allowed");
}

http::Awaitable<> APIHandler::handleGet(http::ResponseWriter& w,
                                        http::Request& r) {
  std::string_view filename = r.Var("filename");
  log.Infof("GET request for file: %s", filename);
  const std::string path = store::DocumentPath(dataDir, filename);

  store::ReadPlan plan = store::PlanRead(path);
  if (plan.fd >= 0 &&
      plan.size > static_cast<int64_t>(http::FileSnapshot::kMaxBytes)) {
    // Too large to hold per connection: sent from the file as it stands.
    // Saves rename a new file into place, so this one keeps the version it
    // opened; a read that fails part-way cuts the answer short.
    std::string tag = co_await http::RunBlocking(
        [&] { return store::TagOfFile(plan.fd, plan.st); });
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Set("Content-Length", std::to_string(plan.size));
    if (!tag.empty()) w.Header().Set("ETag", tag);
    // A failed send means the client has gone; there is no one to tell.
    static_cast<void>(co_await w.SendFile(plan.fd, 0, plan.size));
    ::close(plan.fd);
    co_return;
  }
  if (plan.fd >= 0 && plan.size > kSnapshotFromBytes) {
    // Taken whole into a pipe and spliced on to the socket, sparing two
    // copies; like the read below, nothing is sent unless all was read.
    http::FileSnapshot snapshot;
    if (snapshot.Take(plan.fd, http::FileSnapshot::kMaxBytes, plan.size)) {
      // The tag of what was taken: none when the file changed meanwhile
      // (written in place by another program), rather than a wrong one.
      std::string tag = store::TagOfFile(plan.fd, plan.st);
      if (!store::SameFile(plan.fd, plan.st)) tag.clear();
      ::close(plan.fd);
      w.Header().Set("Content-Type", "text/plain");
      w.Header().Set("Content-Length", std::to_string(snapshot.Size()));
      if (!tag.empty()) w.Header().Set("ETag", tag);
      static_cast<void>(co_await w.SendSnapshot(snapshot));
      co_return;
    }
  }
  store::ReadBuffers::Lease buf(buffers);
  size_t len = 0;
  base::Error err = std::move(plan.err);
  std::string tag;
  if (plan.fd >= 0) {
    const int64_t stamp = store::ReadStamp();
    err = store::ReadAllFd(plan.fd, path, plan.size, buf.get(), &len);
    // The tag of exactly the bytes sent, to make a later save conditional
    // on: kept by the file's stat once it has settled.
    if (!err) {
      tag = store::TagOfRead(plan.fd, plan.st, stamp,
                             std::string_view(buf.get().data(), len));
    }
    ::close(plan.fd);
  }
  if (err) {
    log.Errorf("Error reading file %s: %v", filename, err);
    co_await writeError(w, 404, "file not found");
    co_return;
  }
  w.Header().Set("Content-Type", "text/plain");
  // The length is known, so the answer goes out in one write rather than
  // as chunks.
  w.Header().Set("Content-Length", std::to_string(len));
  w.Header().Set("ETag", tag);
  // A client that has gone away is not worth a log line.
  static_cast<void>(co_await w.Write(std::string_view(buf.get().data(), len)));
}

http::Awaitable<> APIHandler::handlePost(http::ResponseWriter& w,
                                         http::Request& r) {
  co_await handleWrite(w, r, "POST request for file: %s", 201,
                       "failed to create file");
}

http::Awaitable<> APIHandler::handlePut(http::ResponseWriter& w,
                                        http::Request& r) {
  co_await handleWrite(w, r, "PUT request for file: %s", 200,
                       "failed to update file");
}

http::Awaitable<> APIHandler::handleWrite(http::ResponseWriter& w,
                                          http::Request& r,
                                          std::string_view receivedFormat,
                                          int okStatus,
                                          std::string_view failMessage) {
  std::string_view filename = r.Var("filename");
  log.Infof(receivedFormat, filename);
  if (co_await refuseCrossOrigin(w, r, filename)) co_return;

  // If-Match and If-None-Match make the save conditional; no other header
  // is read.
  store::Precondition precondition =
      store::PreconditionOf(r.headers, /*withDates=*/false);
  const bool conditional = precondition.Any();
  store::SaveOutcome saved =
      co_await store::SaveBody(store::DocumentPath(dataDir, filename), r,
                               store::kMaxBodyBytes, std::move(precondition));
  co_await store::AnswerSave(w, log, saved,
                             {.name = filename,
                              .createdStatus = okStatus,
                              .replacedStatus = okStatus,
                              .writeFailedFormat = "Error writing file %s: %v",
                              .writeFailedMessage = failMessage,
                              .refusedFormat = "Save refused for file %s: %v",
                              .nameTooLongStatus = 414,
                              .nameTooLongMessage = "file name too long",
                              // A conditional save learns the tag it made,
                              // to send with the next one.
                              .sendTag = conditional});
}

http::Awaitable<> APIHandler::handleDelete(http::ResponseWriter& w,
                                           http::Request& r) {
  std::string_view filename = r.Var("filename");
  log.Infof("DELETE request for file: %s", filename);
  if (co_await refuseCrossOrigin(w, r, filename)) co_return;
  const std::string path = store::DocumentPath(dataDir, filename);

  const store::Precondition precondition =
      store::PreconditionOf(r.headers, /*withDates=*/false);
  store::Removal removed = co_await http::RunBlocking(
      [&] { return store::RemoveDocument(path, precondition); });
  switch (removed.verdict) {
    case store::Verdict::kMet:
      break;
    case store::Verdict::kFailed:
      log.Errorf("Error deleting file %s: %v", filename,
                 base::Error("precondition failed"));
      co_await writeError(w, 412, "precondition failed");
      co_return;
    case store::Verdict::kTaken:
      log.Errorf("Error deleting file %s: %v", filename,
                 base::Error::PathError("remove", path, EEXIST));
      co_await writeError(w, 412, "file already exists");
      co_return;
  }
  if (removed.err.Is(base::ErrorKind::kBusy)) {
    log.Errorf("Error deleting file %s: %v", filename, removed.err);
    w.Header().Set("Retry-After", std::to_string(store::kRetryAfterSeconds));
    co_await writeError(w, 503, "server busy");
    co_return;
  }
  if (removed.err) {
    log.Errorf("Error deleting file %s: %v", filename, removed.err);
    co_await writeError(w, 404, "file not found");
    co_return;
  }
  w.WriteHeader(204);
}

http::Awaitable<bool> APIHandler::refuseCrossOrigin(http::ResponseWriter& w,
                                                    http::Request& r,
                                                    std::string_view filename) {
  if (!IsCrossOrigin(r)) co_return false;
  log.Errorf("Cross-origin request refused for file: %s (%s)", filename,
             CrossOriginDetail(r));
  // The body stays unread; do not let it be taken for the next request.
  if (r.body != nullptr && r.body->Length() != 0)
    w.Header().Set("Connection", "close");
  co_await writeError(w, 403, "cross-origin request refused");
  co_return true;
}

http::Awaitable<> APIHandler::writeError(http::ResponseWriter& w, int status,
                                         std::string_view message) {
  co_await store::WriteError(w, status, message);
}

std::unique_ptr<APIHandler> NewAPIHandler(std::string dataDir,
                                          logger::Logger& log) {
  return std::make_unique<APIHandler>(std::move(dataDir), log);
}

}  // namespace scribbet::api
