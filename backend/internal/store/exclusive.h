#pragma once

// Naming a finished file only where the name is free, so that a new file
// never replaces another, whoever else creates the same name at once.

#include <string>

namespace scribbet::store {

// Renames the file from to the name to, both in the directory open as dirfd,
// if nothing has that name: 0, or the errno of the step that failed (EEXIST:
// the name is taken). The test and the naming are one step: a rename that
// replaces nothing, or where the file system has no such rename a hard link
// (from is removed after it); only where it has neither is the name looked
// at just before a plain rename.
int RenameIfFree(int dirfd, const std::string& from, const std::string& to);

}  // namespace scribbet::store
