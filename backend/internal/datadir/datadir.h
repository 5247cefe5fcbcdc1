#pragma once

// Whether the data directory can be served, and when it cannot, a sentence
// for the person running scribbet: which folder, why, and what to do.

#include <string_view>

#include "backend/platform/base/error.h"

namespace scribbet::datadir {

// No error when dir (as the command line gives it) opens as a directory for
// reading. Otherwise an error of the failure's kind (kNotFound, kPermission,
// ...) whose message names the folder by its absolute path, says why it
// cannot be used and what to do about it. Looks nothing up below dir.
base::Error Check(std::string_view dir);

}  // namespace scribbet::datadir
