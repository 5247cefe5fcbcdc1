#pragma once

// How an answer is framed, decided from the facts about it alone. The body
// of a status that allows one goes with the handler's Content-Length when it
// set one, else with a Content-Length the engine adds when the handler
// finished within the buffered bytes, else chunked (HTTP/1.1) or until the
// connection closes (HTTP/1.0). An answer to HEAD carries the fields the
// same GET would have and no body. The Connection field says what becomes of
// the connection: "close" on HTTP/1.1 when it ends, "keep-alive" on HTTP/1.0
// when it stays, the handler's own value where that says the same.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace scribbet::http::internal {

// Body bytes held back, before the head is sent, to learn the length.
inline constexpr size_t kBufferedBody = 2048;

enum class Framing {
  kNone,        // no body follows the head
  kLength,      // Content-Length bytes
  kChunked,     // Transfer-Encoding: chunked
  kUntilClose,  // the body ends with the connection
};

enum class ConnectionField {
  kNone,       // no Connection field
  kHandlers,   // the handler's Connection value
  kClose,      // "Connection: close"
  kKeepAlive,  // "Connection: keep-alive"
};

struct ResponseFacts {
  int status = 200;
  bool head = false;      // the request's method is HEAD
  bool http11 = true;     // the request is HTTP/1.1, else HTTP/1.0
  int64_t declared = -1;  // the handler's valid Content-Length, or -1
  int64_t written = 0;    // body bytes the handler has written
  bool finished = false;  // the handler is done: written is the whole body
  // The handler's Connection value, if it set one.
  std::optional<std::string_view> connection;
  // The connection ends after this answer already: the request asked for
  // it, or its body was left unread.
  bool closing = false;
  bool shuttingDown = false;  // the server is shutting down
};

struct ResponseFraming {
  Framing framing = Framing::kNone;
  int64_t contentLength = -1;  // the Content-Length to add, or -1 for none
  bool close = false;          // the connection ends after this answer
  ConnectionField connection = ConnectionField::kNone;

  friend bool operator==(const ResponseFraming&,
                         const ResponseFraming&) = default;
};

// Whether an answer of that status may carry a body (204 and 304 may not).
constexpr bool StatusAllowsBody(int status) {
  return status != 204 && status != 304;
}

// Whether the comma-separated field value holds token, in any case.
bool HasToken(std::string_view value, std::string_view token);

ResponseFraming FrameResponse(const ResponseFacts& f);

}  // namespace scribbet::http::internal
