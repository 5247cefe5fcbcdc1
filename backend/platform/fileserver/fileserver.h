#pragma once

// A static file server over a directory tree: index pages, listings,
// canonical redirects, content types, conditional and range requests.

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <string_view>

#include "backend/platform/http/http.h"

namespace scribbet::fileserver {

// What a file server serves beyond plain files. The defaults serve a web
// site's tree: index pages, listings, every name.
struct Options {
  // Removed from the front of the request path before it is mapped to a
  // file, so that "/files/a.png" names root/a.png when it is "/files". The
  // redirects are relative and need no change.
  std::string stripPrefix;
  // Index pages, directory listings and the redirect of a directory to its
  // "/" form. Without them a directory answers 404, and a path ending in
  // "/index.html" names a file like any other.
  bool directories = true;
  // FIFOs, devices and sockets; without them only regular files are served
  // and the rest answer 404.
  bool specialFiles = true;
  // A path with a segment that begins with "." answers 404.
  bool hideDotNames = false;
  // Validators that see every change: a strong entity tag made of the
  // file's device, inode, size and modification and change times in
  // nanoseconds, which If-Match, If-None-Match and If-Range compare. A file
  // changed less than settle ago is sent with no validator at all (neither
  // ETag nor Last-Modified): a second change within the file system's clock
  // tick could leave both unchanged, and a client must not keep one.
  bool exactValidators = false;
  std::chrono::nanoseconds settle = std::chrono::seconds(2);
  // Set on every answer: content, errors, redirects and 304s alike.
  http::Headers headers;
};

class FileServer final : public http::Handler {
 public:
  // root is looked up afresh at every request; it need not exist.
  explicit FileServer(std::string root, Options options = {});
  http::Awaitable<> ServeHTTP(http::ResponseWriter& w,
                              http::Request& r) override;

 private:
  std::string root_;
  Options options_;
};

// The entity tag of a file as Options::exactValidators sends it, quotes
// included.
std::string EntityTag(const struct stat& st);

}  // namespace scribbet::fileserver
