/*
 * Wraps the response writer handed to the next handler, so that security and caching headers join
 * an answer at the moment its status goes out. The request path is judged once, up front; the
 * content type is judged late, when the handler has had its chance to set it. An explicit status
 * and a first body byte both lead through WriteHeader, where the choice is made.
 */
#include "backend/internal/server/frame_headers.h"

namespace scribbet::server {

namespace {

// Passes everything on to the engine's writer, adding the frame headers to
// an HTML answer just before its status is fixed.
class FramedWriter final : public http::ResponseWriter {
 public:
  FramedWriter(http::ResponseWriter& inner, bool hashed)
      : inner_(inner), hashed_(hashed) {}

  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    // Once a status is out, header changes come too late, so a second call is passed on without
    // touching them.
    if (!inner_.WroteHeader()) {
      http::Headers& h = inner_.Header();
      // HTML is tested first, so a page at /assets/a-12345678.html gets no-cache, not the
      // year-long lifetime.
      if (auto type = h.Get("Content-Type"); type && IsHTML(*type)) {
        h.Set("Content-Security-Policy", kFrameAncestors);
        h.Set("X-Frame-Options", "SAMEORIGIN");
        h.Set("X-Content-Type-Options", "nosniff");
        h.Set("Referrer-Policy", "same-origin");
        h.Set("Cache-Control", "no-cache");
      } else if (hashed_ && (status == 200 || status == 206 || status == 304)) {
        h.Set("Cache-Control", "public, max-age=31536000, immutable");
      }
    }
    inner_.WriteHeader(status);
  }
  // Body bytes without a status imply 200, which is written here first so
  // that the headers are added to it.
  http::Awaitable<base::Error> Write(std::string_view data) override {
    if (!inner_.WroteHeader()) WriteHeader(200);
    return inner_.Write(data);
  }
  http::Awaitable<base::Error> SendFile(int fd, int64_t offset,
                                        int64_t count) override {
    if (!inner_.WroteHeader()) WriteHeader(200);
    return inner_.SendFile(fd, offset, count);
  }
  http::Awaitable<base::Error> SendSnapshot(
      http::FileSnapshot& snapshot) override {
    if (!inner_.WroteHeader()) WriteHeader(200);
    return inner_.SendSnapshot(snapshot);
  }
  bool WroteHeader() const override { return inner_.WroteHeader(); }

 private:
  http::ResponseWriter& inner_;
  const bool hashed_;
};

}  // namespace

bool IsHTML(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
    type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
    type.remove_prefix(1);
  return http::EqualFold(type, "text/html");
}

bool IsHashedAsset(std::string_view path) {
  constexpr std::string_view kAssets = "/assets/";
  constexpr size_t kHash = 8;
  if (!path.starts_with(kAssets)) return false;
  std::string_view name = path.substr(kAssets.size());
  const size_t dot = name.rfind('.');
  // The hash is found by counting back from the last dot. In index-Ch8KUzUq.js the dot is at 14,
  // so the "-" must be at 5. One name character, "-" and eight hash characters put the dot at 10
  // or later; testing that first keeps the index below from wrapping around.
  if (name.find('/') != std::string_view::npos ||
      dot == std::string_view::npos || dot < kHash + 2 ||
      dot + 1 == name.size() || name[dot - kHash - 1] != '-')
    return false;
  for (char c : name.substr(dot - kHash, kHash)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

http::Awaitable<> FrameHeaders::ServeHTTP(http::ResponseWriter& w,
                                          http::Request& r) {
  FramedWriter framed(w, IsHashedAsset(r.path));
  co_await next.ServeHTTP(framed, r);
}

}  // namespace scribbet::server
