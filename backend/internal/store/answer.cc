/*
 * Turns the outcome of a save into an HTTP answer. AnswerSave picks the status and headers from
 * the kind of outcome, with the wording and some statuses supplied by the caller's SaveAnswer, and
 * logs each failure before answering. Failures go out through WriteError as a JSON body, while a
 * successful save has a status and no body.
 */
#include "backend/internal/store/answer.h"

#include <cerrno>
#include <string>

#include "backend/internal/store/json.h"

namespace scribbet::store {

// Sends the status itself, so a caller has to set further headers, such as Retry-After,
// beforehand.
http::Awaitable<> WriteError(http::ResponseWriter& w, int status,
                             std::string_view message,
                             std::string_view detail) {
  std::string body = ErrorBody(message, detail);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // A failed send means the client has gone; there is no one to tell.
  static_cast<void>(co_await w.Write(body));
}

http::Awaitable<> AnswerSave(http::ResponseWriter& w, logger::Logger& log,
                             const SaveOutcome& saved, const SaveAnswer& how) {
  // What is left of an unread body cannot be told from the next request.
  if (saved.bodyUnread) w.Header().Set("Connection", "close");
  switch (saved.kind) {
    case SaveOutcome::Kind::kCreated:
    case SaveOutcome::Kind::kReplaced:
      // An empty tag is left out even when the caller asks for one, so no blank ETag is sent.
      if (how.sendTag && !saved.tag.empty()) w.Header().Set("ETag", saved.tag);
      w.WriteHeader(saved.kind == SaveOutcome::Kind::kCreated
                        ? how.createdStatus
                        : how.replacedStatus);
      co_return;
    case SaveOutcome::Kind::kBodyError:
      log.Errorf("Error reading request body: %v", saved.cause);
      // Set here whatever bodyUnread says, as the body was not read properly to its end.
      w.Header().Set("Connection", "close");
      co_await WriteError(w, 400, "invalid request body");
      co_return;
    case SaveOutcome::Kind::kWriteError:
      log.Errorf(how.writeFailedFormat, how.name, saved.cause);
      // A nameTooLongStatus of 0 turns this case off, and an overlong name then gets the general
      // 500 below.
      if (how.nameTooLongStatus != 0 && saved.cause.Errno() == ENAMETOOLONG) {
        co_await WriteError(w, how.nameTooLongStatus, how.nameTooLongMessage);
        co_return;
      }
      co_await WriteError(w, 500, how.writeFailedMessage);
      co_return;
    case SaveOutcome::Kind::kFailed:
      log.Errorf(how.writeFailedFormat, how.name, saved.cause);
      co_await WriteError(w, 412, "precondition failed");
      co_return;
    case SaveOutcome::Kind::kTaken:
      log.Errorf(how.writeFailedFormat, how.name, saved.cause);
      co_await WriteError(w, 412, "file already exists");
      co_return;
    case SaveOutcome::Kind::kBusy:
      log.Errorf(how.refusedFormat, how.name, saved.cause);
      w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
      co_await WriteError(w, 503, "server busy");
      co_return;
  }
}

}  // namespace scribbet::store
