#pragma once

// The answers of the handlers that save files: the JSON error answer, and
// the one step from a save's outcome to its answer and log line, so that
// every route that saves answers the same outcome in the same way.

#include <string_view>

#include "backend/internal/logger/logger.h"
#include "backend/internal/store/save.h"
#include "backend/platform/http/http.h"

namespace scribbet::store {

// A complete error answer: Content-Type "application/json", the status, and
// the JSON error body (ErrorBody, with detail) in one write. A failure to
// send (the client has gone) is ignored; nothing is logged.
http::Awaitable<> WriteError(http::ResponseWriter& w, int status,
                             std::string_view message,
                             std::string_view detail = {});

// What differs between the routes that save: the name their log lines
// give, their log formats (each with "%s" for the name and "%v" for the
// cause) and the statuses and messages of their answers.
struct SaveAnswer {
  std::string_view name;
  int createdStatus = 201;
  int replacedStatus = 200;
  std::string_view writeFailedFormat;   // "Error writing file %s: %v"
  std::string_view writeFailedMessage;  // the 500's message
  std::string_view refusedFormat;       // "Save refused for file %s: %v"
  // A write that failed because the path is longer than the system takes
  // answers this status and message instead of the 500, when set.
  int nameTooLongStatus = 0;
  std::string_view nameTooLongMessage = {};
  // Whether a success carries the saved bytes' tag in ETag.
  bool sendTag = false;
};

// Answers a save's outcome and logs its failure:
//  - kCreated, kReplaced: the status, no body (ETag when sendTag);
//  - kBodyError: "Error reading request body: %v", 400 "invalid request
//    body", and the connection closes (the rest of the body is unread);
//  - kWriteError: writeFailedFormat, 500 writeFailedMessage;
//  - kFailed, kTaken: writeFailedFormat, 412 "precondition failed" or "file
//    already exists";
//  - kBusy: refusedFormat, 503 "server busy" with Retry-After.
// Whenever the body was left unread the connection closes after the answer.
http::Awaitable<> AnswerSave(http::ResponseWriter& w, logger::Logger& log,
                             const SaveOutcome& saved, const SaveAnswer& how);

}  // namespace scribbet::store
