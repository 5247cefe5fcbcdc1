#include "backend/internal/store/answer.h"

#include <cerrno>
#include <string>

#include "backend/internal/store/json.h"

namespace scribbet::store {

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
  switch (saved.kind) {
    case SaveOutcome::Kind::kCreated:
      w.WriteHeader(how.createdStatus);
      co_return;
    case SaveOutcome::Kind::kReplaced:
      w.WriteHeader(how.replacedStatus);
      co_return;
    case SaveOutcome::Kind::kBodyError:
      log.Errorf("Error reading request body: %v", saved.cause);
      // What is left of the body cannot be told from the next request.
      w.Header().Set("Connection", "close");
      co_await WriteError(w, 400, "invalid request body");
      co_return;
    case SaveOutcome::Kind::kWriteError:
      log.Errorf(how.writeFailedFormat, how.name, saved.cause);
      if (!how.nameTooLongMessage.empty() &&
          saved.cause.Errno() == ENAMETOOLONG) {
        co_await WriteError(w, 400, how.nameTooLongMessage);
        co_return;
      }
      co_await WriteError(w, 500, how.writeFailedMessage);
      co_return;
    case SaveOutcome::Kind::kBusy:
      log.Errorf(how.refusedFormat, how.name, saved.cause);
      w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
      w.Header().Set("Connection", "close");  // the body stays unread
      co_await WriteError(w, 503, "server busy");
      co_return;
  }
}

}  // namespace scribbet::store
