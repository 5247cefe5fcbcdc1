#pragma once

// The entity tag of the folder's listing, so that a client that has it can
// ask again with If-None-Match and get a 304 instead of the whole listing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "backend/internal/files/walk.h"

namespace scribbet::files {

// A tag that changes with every name, size, inode, modification and change
// time of listing (a walk with every stat), and with its truncation; none
// while a listed file changed less than settle before now (nanoseconds
// since the epoch), since a second change within the file system's clock
// tick could keep all of them. A 304 for it then says that no file was
// added, removed or changed.
std::optional<std::string> ListingTag(const Listing& listing, int64_t now,
                                      std::chrono::nanoseconds settle);

}  // namespace scribbet::files
