#pragma once

// A static file server over a directory tree: index pages, listings,
// canonical redirects, content types, conditional and range requests.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend/platform/fileserver/content_tag.h"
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
  // FIFOs, devices and sockets; without them only regular files are served,
  // none of the kernel's own file systems (base::OnPseudoFileSystem), and
  // the rest answer 404.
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
  // With exactValidators, the entity tag of a file of at most this many
  // bytes is made of its content instead: the SHA-256 of its bytes in
  // lower-case hex, quoted, so that a client can tell the file holds what
  // it wrote itself. That tag goes out while the file settles too (the
  // file is read for it, so no change goes unseen; Last-Modified still
  // waits), and is kept by the file's stat once the file had settled before
  // it was read (ContentTags). 0: the stat's tag for every file.
  int64_t contentTagBytes = 0;
  // Set on every answer: content, errors, redirects and 304s alike.
  http::Headers headers;
};

class FileServer final : public http::Handler {
 public:
  // root is looked up afresh at every request; it need not exist.
  explicit FileServer(std::string root, Options options = {});
  http::Awaitable<> ServeHTTP(http::ResponseWriter& w,
                              http::Request& r) override;

  // The entity tag the server gives the open regular file fd whose fstat
  // is st, settled or not; empty when it has none now (its content changed
  // while it was read). Blocks on the file for a tag made of content.
  std::string TagOf(int fd, const struct stat& st);

 private:
  std::string root_;
  Options options_;
  std::unique_ptr<ContentTags> tags_;  // with contentTagBytes
};

// The entity tag of a file as Options::exactValidators sends it, quotes
// included.
std::string EntityTag(const struct stat& st);

}  // namespace scribbet::fileserver
