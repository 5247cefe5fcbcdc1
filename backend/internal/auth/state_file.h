#pragma once

// Small files that sign-in keeps (the password hash, sessions, tokens):
// read whole, and replaced whole so that a crash leaves the old or the new
// file, never a mix.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/base/error.h"

namespace scribbet::auth {

// The bytes of a regular file of at most limit bytes. A missing file is
// kNotFound; a larger one kTooLarge; anything but a regular file
// kNotRegular.
base::Result<std::string> ReadSmallFile(const std::string& path,
                                        size_t limit = 1 << 20);

// The lines of a file of records read by ReadSmallFile: text must begin
// with header (its first line, naming the kind and version), else kInvalid
// "<path>: not a file of <kind>". The lines are views into text, without
// their line feeds; a last line without one counts too.
base::Result<std::vector<std::string_view>> RecordLines(std::string_view text,
                                                        std::string_view header,
                                                        const std::string& path,
                                                        std::string_view kind);

// Writes content to a hidden temporary file beside path with permission
// bits mode (0600 for secrets: no one else may read it), flushes it, renames
// it over path and flushes the folder. Written by root, the file belongs to
// the owner of the file it replaces, or else of the folder. On failure path
// is unchanged and the temporary file is gone.
base::Error ReplaceFile(const std::string& path, std::string_view content,
                        mode_t mode = 0600);

}  // namespace scribbet::auth
