/*
 * Gathers the whole attachment in memory, then writes it on the blocking pool; a failed body
 * returns before the path is looked at.
 */
#include "backend/internal/files/attachment.h"

#include <sys/stat.h>

#include "backend/internal/api/api.h"
#include "backend/internal/api/document.h"
#include "backend/platform/http/blocking.h"

namespace scribbet::files {

http::Awaitable<Stored> StoreAttachment(http::Request& r,
                                        const std::string& path) {
  Stored out;
  base::Result<std::string> body =
      co_await http::ReadAll(*r.body, api::kMaxBodyBytes);
  if (!body.Ok()) {
    out.bodyErr = body.Err();
    co_return out;
  }
  out.writeErr = co_await http::RunBlocking([&] {
    struct stat st;
    // Asked before the write, since after a successful one the file exists either way.
    out.existed = ::stat(path.c_str(), &st) == 0;
    return api::WriteDocument(path, *body);
  });
  co_return out;
}

}  // namespace scribbet::files
