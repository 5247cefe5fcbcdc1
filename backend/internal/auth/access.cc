/*
 * Turns the authentication settings into a mode and builds the object that keeps the password
 * hash, sessions and tokens. Contradictory settings are reported before that object exists.
 * Startup reads the password file and the stored state only in password mode: a bad password file
 * stops it, while sessions or tokens that fail to load are logged and it goes on. Later requests
 * for the hash reread the file and fall back on the last good one.
 */
#include "backend/internal/auth/access.h"

#include "backend/internal/auth/password.h"
#include "backend/internal/auth/secret.h"

namespace scribbet::auth {

base::Result<Settings> ParseSettings(std::string_view passwordFile,
                                     std::string_view mode,
                                     std::string_view trustProxy) {
  Settings s;
  // Parsed before the mode is looked at, so a bad proxy list is an error even when no password is
  // used.
  auto trusted = AddressSet::Parse(trustProxy);
  if (!trusted.Ok()) {
    return base::Error(base::ErrorKind::kInvalid,
                       std::string(kTrustProxyEnv) + ": " +
                           trusted.Err().Message());
  }
  s.trusted = std::move(*trusted);
  s.passwordFile = std::string(passwordFile);
  // Without an explicit mode the file name decides: an empty one gives kLocal, "pw.txt" gives
  // kPassword.
  if (mode.empty()) {
    s.mode = passwordFile.empty() ? Mode::kLocal : Mode::kPassword;
  } else if (mode == "none") {
    // Neither setting wins silently: ignoring the file would leave the notes open to everyone
    // although a password had been configured.
    if (!passwordFile.empty()) {
      return base::Error(base::ErrorKind::kInvalid,
                         std::string(kAuthEnv) + "=none and " +
                             std::string(kPasswordFileEnv) +
                             " contradict each other: unset one");
    }
    s.mode = Mode::kOpen;
  } else if (mode == "password") {
    if (passwordFile.empty()) {
      return base::Error(base::ErrorKind::kInvalid,
                         std::string(kAuthEnv) + "=password needs " +
                             std::string(kPasswordFileEnv) +
                             ": make the file with scribbet-passwd FILE");
    }
    s.mode = Mode::kPassword;
  } else {
    return base::Error(base::ErrorKind::kInvalid,
                       std::string(kAuthEnv) + " must be none or password, not \"" +
                           std::string(mode) + "\"");
  }
  return s;
}

bool IsLoopbackHost(std::string_view host) {
  // Only this exact lower-case name matches; other text must parse as a loopback address.
  if (host == "localhost") return true;
  auto a = ParseAddress(host);
  return a && IsLoopback(*a);
}

bool ArrivedOverTLS(const http::Request& r) { return r.tls; }

base::Result<std::unique_ptr<Access>> Access::New(Settings settings,
                                                  const std::string& dataDir,
                                                  logger::Logger& log) {
  // settings is moved from here, so the code below must read a->settings_ instead.
  auto a = std::make_unique<Access>(std::move(settings), log);
  // Without the "." an empty directory would put both files under the root, as "/" plus the name.
  const std::string dir = dataDir.empty() ? "." : dataDir;
  a->sessions_ =
      std::make_unique<Sessions>(dir + "/" + std::string(kSessionsFile));
  a->tokens_ = std::make_unique<Tokens>(dir + "/" + std::string(kTokensFile));
  // The stores exist in every mode, but outside password mode they stay unloaded.
  if (a->mode() != Mode::kPassword) return a;

  // libsodium must be initialised before its other functions are used.
  if (!EnsureSodium()) return base::Error("libsodium cannot start");
  auto hash = ReadPasswordFile(a->settings_.passwordFile);
  if (!hash.Ok()) {
    return base::Error(hash.Err().Kind(), std::string(kPasswordFileEnv) +
                                              ": " + hash.Err().Message());
  }
  a->hash_ = *hash;
  if (base::Error err = a->sessions_->Load(Sessions::Clock::now())) {
    log.Errorf("Error reading sessions: %v", err);
  }
  if (base::Error err = a->tokens_->Load()) {
    log.Errorf("Error reading tokens: %v", err);
  }
  return a;
}

// Rereading on each call lets a changed password take effect without a restart. The file is read
// before the lock is taken, so slow disk access does not hold up other callers.
std::string Access::PasswordHash() {
  auto hash = ReadPasswordFile(settings_.passwordFile);
  std::lock_guard lock(hashMu_);
  if (hash.Ok()) {
    hash_ = *hash;
  } else {
    log_.Errorf("Error reading the password file: %v", hash.Err());
  }
  // The copy is made while the lock is still held, so another thread cannot change the string
  // halfway through.
  return hash_;
}

void Access::SaveSessions() {
  if (base::Error err = sessions_->Save()) {
    log_.Errorf("Error writing sessions: %v", err);
  }
}

std::string Access::StartWarning(std::string_view host, bool tls) const {
  if (IsLoopbackHost(host)) return {};
  switch (settings_.mode) {
    case Mode::kLocal:
      return "Only this machine is served: requests from other addresses "
             "are refused until " +
             std::string(kPasswordFileEnv) +
             " names a password file (make one with scribbet-passwd FILE)";
    case Mode::kOpen:
      return std::string(kAuthEnv) +
             "=none: everyone who can reach this port can read, change and "
             "delete every note";
    case Mode::kPassword:
      // Listed proxies are taken as a sign that HTTPS ends in front of this server, so they
      // silence the warning just as direct TLS does.
      if (tls || !settings_.trusted.Empty()) return {};
      return "Sign-in over plain HTTP: the password and the session cookie "
             "cross the network unencrypted; serve over HTTPS (a proxy such "
             "as nginx or Caddy in front, listed in " +
             std::string(kTrustProxyEnv) + ")";
  }
  return {};
}

}  // namespace scribbet::auth
