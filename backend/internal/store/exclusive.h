#pragma once

// Naming a finished file only where the name is free, so that a new file
// never replaces another, whoever else creates the same name at once.

#include <string>

#include "backend/platform/base/error.h"

namespace scribbet::store {

// Gives the file staged (whole and flushed, in the directory of path) the
// name path if nothing has that name, and flushes the directory. The test
// and the naming are one step: a rename that replaces nothing, or where the
// file system has no such rename a hard link; only where it has neither is
// the name looked at just before a plain rename. When the name is taken,
// *taken is set and the error names it ("create <path>: file exists").
// staged is gone afterwards, whatever happened. Blocks on the disk.
base::Error NameIfFree(const std::string& staged, const std::string& path,
                       bool* taken);

}  // namespace scribbet::store
