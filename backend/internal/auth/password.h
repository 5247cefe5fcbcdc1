#pragma once

// The password: kept only as an argon2id hash (libsodium's string form,
// "$argon2id$v=19$m=...,t=...,p=...$salt$hash"), in a file of its own that
// scribbet-passwd writes. The password itself never appears in a file, on
// a command line or in the environment.

#include <cstddef>
#include <string>
#include <string_view>

#include "backend/platform/base/error.h"

namespace scribbet::auth {

// The environment variable that names the password file.
inline constexpr std::string_view kPasswordFileEnv = "SCRIBBET_PASSWORD_FILE";

// Bounds on a password, in bytes.
inline constexpr size_t kMinPassword = 8;
inline constexpr size_t kMaxPassword = 1024;

// The hash of password: argon2id with libsodium's interactive limits (64 MiB
// of memory, two passes), which keep a check of a guess around a tenth of a
// second here and make guessing from a stolen file slow everywhere.
base::Result<std::string> HashPassword(std::string_view password);

// Whether password is the one hash was made from. A wrong password costs
// the same time whatever it is.
bool VerifyPassword(const std::string& hash, std::string_view password);

// The hash that the password file at path holds: its one line, without the
// line end. Fails when the file cannot be read or holds no argon2id hash.
base::Result<std::string> ReadPasswordFile(const std::string& path);

// The text of a password file for hash.
std::string PasswordFileText(std::string_view hash);

}  // namespace scribbet::auth
