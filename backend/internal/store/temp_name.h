#pragma once

// The names of a save's temporary files: hidden, beside the document, and
// never reachable through the API route (they end in ".tmp", never in "md").

#include <cstdint>
#include <string>
#include <string_view>

namespace scribbet::store {

// The longest part of the target's own name that a temporary name keeps, so
// that the whole stays under the file system's name limit.
inline constexpr size_t kMaxTempBase = 200;

// ".<name>.<16 hex digits>.tmp" in the directory of target, where <name> is
// target's last element cut to kMaxTempBase bytes and the digits spell salt.
std::string TempName(std::string_view target, uint64_t salt);

// A fresh salt for TempName: differs between calls, processes and restarts.
uint64_t NextSalt();

// Whether a directory entry's name (no "/") is one TempName makes.
bool IsTempName(std::string_view name);

}  // namespace scribbet::store
