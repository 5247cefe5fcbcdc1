/*
 * Makes, checks and reads the password's hash. HashPassword fixes the algorithm to argon2id, so
 * that its result starts with the prefix that ReadPasswordFile demands; VerifyPassword takes salt
 * and costs from the hash string itself.
 */
#include "backend/internal/auth/password.h"

#include <sodium.h>

#include "backend/internal/auth/secret.h"
#include "backend/internal/auth/state_file.h"

namespace scribbet::auth {

namespace {

constexpr std::string_view kPrefix = "$argon2id$";

}  // namespace

base::Result<std::string> HashPassword(std::string_view password) {
  if (!EnsureSodium()) return base::Error("libsodium cannot start");
  if (password.size() > kMaxPassword) {
    return base::Error(base::ErrorKind::kTooLarge, "password too long");
  }
  // The size includes the closing zero, where the returned string ends.
  char out[crypto_pwhash_STRBYTES];
  if (::crypto_pwhash_str_alg(out, password.data(), password.size(),
                              crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return base::Error("out of memory hashing the password");
  }
  return std::string(out);
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
  // HashPassword accepts no password this long, so none can match, and the cost of hashing it is
  // saved.
  if (!EnsureSodium() || password.size() > kMaxPassword) return false;
  return ::crypto_pwhash_str_verify(hash.c_str(), password.data(),
                                    password.size()) == 0;
}

base::Result<std::string> ReadPasswordFile(const std::string& path) {
  auto text = ReadSmallFile(path, 4096);
  if (!text.Ok()) return text.Err();
  std::string_view line = *text;
  // The order matters: "hash\r\n" loses "\n" and then "\r". Only one line end is removed, so a
  // further blank line is refused below.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!line.starts_with(kPrefix) || line.size() >= crypto_pwhash_STRBYTES ||
      line.find_first_of("\r\n") != std::string_view::npos) {
    return base::Error(base::ErrorKind::kInvalid,
                       path + " holds no password hash; make one with "
                              "scribbet-passwd " +
                           path);
  }
  return std::string(line);
}

std::string PasswordFileText(std::string_view hash) {
  std::string out(hash);
  out += '\n';
  return out;
}

}  // namespace scribbet::auth
