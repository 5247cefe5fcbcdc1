#include "backend/platform/http/response_framer.h"

#include "backend/platform/base/text/ascii.h"

namespace scribbet::http::internal {

namespace {

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// The body's framing, and the Content-Length to add for it.
void FrameBody(const ResponseFacts& f, ResponseFraming& out) {
  if (!StatusAllowsBody(f.status)) return;  // kNone
  if (f.declared >= 0) {
    // The handler's own field is in the head already.
    out.framing = f.head ? Framing::kNone : Framing::kLength;
    return;
  }
  if (f.finished && !f.head) {
    out.framing = Framing::kLength;
    out.contentLength = f.written;
    return;
  }
  if (f.head) {
    // The length the GET would have had: known when its body would have
    // been measured, not when it would have been chunked or was empty.
    if (f.finished && f.written > 0 &&
        f.written <= static_cast<int64_t>(kBufferedBody)) {
      out.contentLength = f.written;
    }
    return;  // kNone
  }
  out.framing = f.http11 ? Framing::kChunked : Framing::kUntilClose;
}

}  // namespace

bool HasToken(std::string_view value, std::string_view token) {
  for (;;) {
    size_t comma = value.find(',');
    if (base::text::EqualFold(TrimSpace(value.substr(0, comma)), token)) {
      return true;
    }
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

ResponseFraming FrameResponse(const ResponseFacts& f) {
  ResponseFraming out;
  FrameBody(f, out);
  const bool handlerClose = f.connection && HasToken(*f.connection, "close");
  out.close = f.closing || f.shuttingDown || handlerClose ||
              out.framing == Framing::kUntilClose;
  if (out.close && handlerClose) {
    out.connection = ConnectionField::kHandlers;
  } else if (out.close) {
    // HTTP/1.0 closes unless told otherwise.
    if (f.http11) out.connection = ConnectionField::kClose;
  } else if (f.connection) {
    out.connection = ConnectionField::kHandlers;
  } else if (!f.http11) {
    out.connection = ConnectionField::kKeepAlive;
  }
  return out;
}

}  // namespace scribbet::http::internal
