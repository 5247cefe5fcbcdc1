#pragma once

// A browser pointed at a scribbet without the editor's files would show a
// bare "404 page not found". While the front end's directory is absent (or
// not a directory), each 404 of the front end keeps its status, headers and
// first line, and goes on to say which folder is missing, why it is looked
// for there, and what to do, to a client that may know (MayKnowCauses).
// Every other answer is left exactly as it is.

#include <string>
#include <string_view>

#include "backend/internal/server/causes.h"
#include "backend/platform/http/http.h"

namespace scribbet::server {

class MissingFrontEnd final : public http::Handler {
 public:
  // dir: the front end's directory as the file server takes it, relative to
  // the working directory or absolute.
  MissingFrontEnd(http::Handler& inner, std::string frontEndDir,
                  MayKnowCauses mayKnow = {})
      : next(inner),
        dir(std::move(frontEndDir)),
        mayKnow_(std::move(mayKnow)) {}
  http::Awaitable<> ServeHTTP(http::ResponseWriter& w,
                              http::Request& r) override;

 private:
  http::Handler& next;
  std::string dir;
  MayKnowCauses mayKnow_;
};

// What a 404 adds while dir cannot be used as the front end's directory,
// beginning with a blank line; empty text when dir is a directory. exe is
// the running program's path, which tells where an installed or a built
// scribbet keeps the editor's files.
std::string MissingFrontEndHelp(std::string_view dir, std::string_view exe);

}  // namespace scribbet::server
