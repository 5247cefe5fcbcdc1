#pragma once

// Who may use the server: its settings, read from the environment, and the
// state that sign-in keeps (the password's hash, sessions, tokens, the
// back-off of failed sign-ins), made once at start and shared by every
// connection.
//
// Three ways to run:
// - local (no setting given): only this machine is served; a request from
//   any other address is refused with 403 and a text that says what to set.
// - open (SCRIBBET_AUTH=none): everyone who reaches the port is served.
// - password (SCRIBBET_PASSWORD_FILE): everyone signs in, this machine too;
//   the editor's own files are served to all, so that it can ask.
// In every way, proxies listed in SCRIBBET_TRUST_PROXY are believed about
// the client they relay (its address, the host and scheme it used); in the
// local way such a proxy's requests are served, since it signs in its
// clients itself.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "backend/internal/auth/backoff.h"
#include "backend/internal/auth/client.h"
#include "backend/internal/auth/sessions.h"
#include "backend/internal/auth/tokens.h"
#include "backend/internal/logger/logger.h"
#include "backend/platform/base/error.h"
#include "backend/platform/http/http.h"

namespace scribbet::auth {

// "none" serves everyone; "password" (the default once a password file is
// named) asks everyone to sign in.
inline constexpr std::string_view kAuthEnv = "SCRIBBET_AUTH";
// The sessions' file in the data directory.
inline constexpr std::string_view kSessionsFile = ".scribbet-sessions";

enum class Mode { kLocal, kOpen, kPassword };

struct Settings {
  Mode mode = Mode::kLocal;
  std::string passwordFile;
  AddressSet trusted;
};

// The settings from the values of the environment variables (empty text
// for one that is not set). Fails, saying what to change, when they
// contradict each other or cannot be read.
base::Result<Settings> ParseSettings(std::string_view passwordFile,
                                     std::string_view mode,
                                     std::string_view trustProxy);

// Whether a listen host serves this machine alone: a loopback address or
// "localhost".
bool IsLoopbackHost(std::string_view host);

// Whether the request's connection is TLS.
bool ArrivedOverTLS(const http::Request& r);

class Access {
 public:
  // Reads the password file and the sessions and tokens kept in dataDir.
  // Fails when the password file cannot be read: serving without the
  // sign-in that was asked for is never the answer.
  static base::Result<std::unique_ptr<Access>> New(Settings settings,
                                                   const std::string& dataDir,
                                                   logger::Logger& log);

  const Settings& settings() const { return settings_; }
  Mode mode() const { return settings_.mode; }
  logger::Logger& log() { return log_; }

  Client ClientOf(const http::Request& r) const {
    return ResolveClient(r, settings_.trusted, ArrivedOverTLS(r));
  }

  // The one line to warn with at start when host reaches beyond this
  // machine, or empty text. tls: the server itself speaks HTTPS.
  std::string StartWarning(std::string_view host, bool tls) const;

  // The password's hash, read again when the file changed, so that a new
  // password counts without a restart. An unreadable file keeps the last
  // hash, and says why.
  std::string PasswordHash();

  Sessions& sessions() { return *sessions_; }
  Tokens& tokens() { return *tokens_; }
  Backoff& backoff() { return backoff_; }

  // Sign-ins whose password is being checked; each check holds 64 MiB for
  // a tenth of a second, so only a few run at once.
  static constexpr int kMaxChecks = 2;
  std::atomic<int>& checks() { return checks_; }

  // Writes the sessions' file (on the calling thread) and logs a failure.
  void SaveSessions();

  Access(Settings settings, logger::Logger& log) :
      settings_(std::move(settings)), log_(log) {}

 private:
  Settings settings_;
  logger::Logger& log_;
  std::unique_ptr<Sessions> sessions_;
  std::unique_ptr<Tokens> tokens_;
  Backoff backoff_;
  std::atomic<int> checks_{0};
  std::mutex hashMu_;
  std::string hash_;  // under hashMu_
};

}  // namespace scribbet::auth
