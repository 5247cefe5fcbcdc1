#pragma once

// Directory listings: reading a directory's entries and writing them as the
// plain HTML page that is sent for a directory without an index file.

#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/base/error.h"

namespace scribbet::fileserver {

struct DirEntry {
  std::string name;
  bool isDir = false;  // the entry itself; a link to a directory is not one
};

// Reads the entries of the open directory fd (without "." and ".."). Takes
// ownership of fd and closes it in every case. path only names the
// directory in the error ("readdirent <path>: <cause>").
base::Result<std::vector<DirEntry>> ReadDirFd(int fd, std::string_view path);

// A name as a relative URL reference: percent-encoded after RFC 3986 ("?"
// included), with "./" in front when its first segment holds a colon.
std::string EscapeHref(std::string_view name);

// The name with & < > " ' written as character references.
std::string EscapeHTML(std::string_view name);

// The whole page, entries sorted by name (before any "/" is added).
std::string RenderListing(std::vector<DirEntry> entries);

}  // namespace scribbet::fileserver
