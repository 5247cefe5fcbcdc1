#pragma once

// Pages of the editor may be framed only by the editor itself: another site
// that frames it could make a click on its own page land on Delete.

#include "backend/platform/http/http.h"

namespace scribbet::server {

inline constexpr std::string_view kFrameAncestors = "frame-ancestors 'self'";

// Serves next, adding "Content-Security-Policy: frame-ancestors 'self'" and
// "X-Frame-Options: SAMEORIGIN" (for browsers without frame-ancestors) to
// every answer whose Content-Type is text/html when its status is written.
// Other answers go out exactly as next makes them.
class FrameHeaders final : public http::Handler {
 public:
  explicit FrameHeaders(http::Handler& inner) : next(inner) {}
  http::Awaitable<> ServeHTTP(http::ResponseWriter& w,
                              http::Request& r) override;

 private:
  http::Handler& next;
};

// Whether a Content-Type value is HTML: the media type text/html, in any
// case, with or without parameters.
bool IsHTML(std::string_view contentType);

}  // namespace scribbet::server
