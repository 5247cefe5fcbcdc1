#pragma once

// Signed-in browsers. Each holds a session secret in a cookie; the server
// keeps only the secret's digest and when the session ends. A session ends
// kLifetime after it was last renewed; one in use is renewed at most once
// per kRenewEvery, so that a browser used every few weeks stays signed in.
// The sessions may be kept in a file, so that a restart signs no one out.

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/platform/base/error.h"

namespace scribbet::auth {

class Sessions {
 public:
  using Clock = std::chrono::system_clock;

  static constexpr std::chrono::hours kLifetime{30 * 24};
  static constexpr std::chrono::hours kRenewEvery{24};
  // The most sessions kept; signing in beyond it ends the one that would
  // end first.
  static constexpr size_t kMaxSessions = 10'000;

  // path: the file to keep them in; empty keeps them in memory only.
  explicit Sessions(std::string path = {}) : path_(std::move(path)) {}

  // Takes the sessions of the file that have not ended by now. A missing
  // file is no failure; a line that cannot be read is skipped.
  base::Error Load(Clock::time_point now);

  // A new session; returns its secret, which is not kept.
  std::string Create(Clock::time_point now);

  enum class Use {
    kUnknown,  // no such session, or it has ended
    kValid,
    kRenewed,  // valid, and now lasts kLifetime from now: send it again
  };
  Use Check(std::string_view secret, Clock::time_point now);
  // Whether the session is valid now, changing nothing (no renewal).
  bool Valid(std::string_view secret, Clock::time_point now);

  // Ends the session, if there is one; whether there was.
  bool End(std::string_view secret);

  // Writes the sessions to the file, unless the file already holds the
  // latest change. Safe to call from any thread, also while others change
  // the sessions. Nothing to do without a file.
  base::Error Save();

  bool Persistent() const { return !path_.empty(); }
  size_t Size();

 private:
  std::string text();  // under mu_
  void dropEnded(Clock::time_point now);

  const std::string path_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> ends_;  // digest -> end
  uint64_t changes_ = 0;                           // under mu_
  std::mutex saveMu_;                              // one write at a time
  uint64_t saved_ = 0;                             // under saveMu_
};

}  // namespace scribbet::auth
