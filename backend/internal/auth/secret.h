#pragma once

// Secrets handed to browsers and scripts (session cookies, tokens) and the
// digests they are kept as: a file or a memory dump that holds the digests
// gives no one a way in.

#include <cstddef>
#include <string>
#include <string_view>

namespace scribbet::auth {

// Bytes of randomness in a secret: 256 bits.
inline constexpr size_t kSecretBytes = 32;

// Initialises libsodium once; safe from any thread. False when it cannot
// (no source of randomness), and then nothing here may be used.
bool EnsureSodium();

// A new random secret of kSecretBytes, in URL-safe base64 without padding
// (43 characters), after prefix.
std::string NewSecret(std::string_view prefix = {});

// The SHA-256 of text in lower-case hex (64 characters).
std::string Digest(std::string_view text);

// Whether two texts are equal, in time that depends on their lengths alone.
bool SameText(std::string_view a, std::string_view b);

}  // namespace scribbet::auth
