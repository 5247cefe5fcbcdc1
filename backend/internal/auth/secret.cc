/*
 * Makes random secrets, digests texts and compares them, all through libsodium. Callers must have
 * seen EnsureSodium succeed first, as the other functions do not call it.
 */
#include "backend/internal/auth/secret.h"

#include <sodium.h>

namespace scribbet::auth {

bool EnsureSodium() {
  // sodium_init may be called again and from any thread; it returns 1 once
  // it has already run.
  static const bool ok = ::sodium_init() >= 0;
  return ok;
}

std::string NewSecret(std::string_view prefix) {
  unsigned char raw[kSecretBytes];
  ::randombytes_buf(raw, sizeof raw);
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // Room for 43 characters and a closing zero: 32 bytes are 256 bits, at 6 bits a character.
  char text[sodium_base64_ENCODED_LEN(kSecretBytes, kVariant)];
  ::sodium_bin2base64(text, sizeof text, raw, sizeof raw, kVariant);
  ::sodium_memzero(raw, sizeof raw);
  std::string out(prefix);
  out += text;
  ::sodium_memzero(text, sizeof text);
  return out;
}

std::string Digest(std::string_view text) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  ::crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size());
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  ::sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return std::string(hex, 2 * crypto_hash_sha256_BYTES);
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may have a null pointer, so it never reaches sodium_memcmp, which also needs
  // equal lengths.
  if (a.empty()) return true;
  return ::sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace scribbet::auth
