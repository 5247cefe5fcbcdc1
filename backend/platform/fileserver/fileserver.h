#pragma once

// A static file server over a directory tree: index pages, listings,
// canonical redirects, content types, conditional and range requests.

#include <string>
#include <string_view>

#include "backend/platform/http/http.h"

namespace scribbet::fileserver {

class FileServer final : public http::Handler {
 public:
  // root is looked up afresh at every request; it need not exist.
  explicit FileServer(std::string root);
  http::Awaitable<> ServeHTTP(http::ResponseWriter& w,
                              http::Request& r) override;

 private:
  std::string root_;
};

}  // namespace scribbet::fileserver
