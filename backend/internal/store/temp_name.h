#pragma once

// The names of the files the store keeps beside a document while it saves
// or removes it: the save's temporary file and the document's lock file.
// Both are hidden (left out of the listing, refused under /files/) and never
// reachable through the API route (they end in ".tmp" or ".lock", never in
// "md").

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

// ".<name>.lock": the lock file of the document named name (a last element,
// no "/"), cut like TempName's, so that documents whose names share the
// first kMaxTempBase bytes share a lock.
std::string LockName(std::string_view name);

// Whether a directory entry's name is one LockName makes.
bool IsLockName(std::string_view name);

}  // namespace scribbet::store
