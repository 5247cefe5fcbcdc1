#pragma once

// Pages of the editor may be framed only by the editor itself: another site
// that frames it could make a click on its own page land on Delete. They are
// revalidated at every load, so that an update is seen at the next one,
// while the build's scripts and styles, whose names change with their
// content, are kept by the browser.

#include "backend/platform/http/http.h"

namespace scribbet::server {

inline constexpr std::string_view kFrameAncestors = "frame-ancestors 'self'";

// Serves next, adding "Content-Security-Policy: frame-ancestors 'self'",
// "X-Frame-Options: SAMEORIGIN" (for browsers without frame-ancestors),
// "X-Content-Type-Options: nosniff", "Referrer-Policy: same-origin" and
// "Cache-Control: no-cache" to every answer whose Content-Type is text/html
// when its status is written, and "Cache-Control: public, max-age=31536000,
// immutable" to a successful answer for a file of the build named by its
// content (IsHashedAsset). Other answers go out exactly as next makes them.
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

// Whether a URL path names a file that the front end's build names by its
// content: /assets/NAME-HASH.EXT, HASH eight letters, digits, "-" or "_".
bool IsHashedAsset(std::string_view path);

}  // namespace scribbet::server
