#pragma once

// Tokens for scripts: "Authorization: Bearer <token>" stands for a signed-in
// browser. Each has a name that says what it is for and an id that names it
// in lists (neither tells the token); the file keeps only the token's
// digest. Another program (scribbet-passwd --token) may change the file
// while the server runs: each use of a token looks whether the file
// changed, and reads it again when it did.

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/platform/base/error.h"

namespace scribbet::auth {

// The file's name in the data directory.
inline constexpr std::string_view kTokensFile = ".scribbet-tokens";
// Every token begins with it, so that a token pasted somewhere it should
// not be is easy to find.
inline constexpr std::string_view kTokenPrefix = "sbt_";
inline constexpr size_t kMaxTokenName = 100;
inline constexpr size_t kMaxTokens = 1000;

struct TokenInfo {
  std::string id;    // 12 hex digits
  std::string name;  // what it is for
  int64_t created = 0;  // seconds since the epoch
};

class Tokens {
 public:
  using Clock = std::chrono::system_clock;

  explicit Tokens(std::string path) : path_(std::move(path)) {}

  // Reads the file; a missing one holds no tokens.
  base::Error Load();

  // Why name cannot name a token, or empty text when it can: 1 to
  // kMaxTokenName bytes of UTF-8 text without control characters.
  static std::string_view NameProblem(std::string_view name);

  // Makes a token and writes the file: the token (shown once, kept
  // nowhere) and what is kept of it.
  base::Result<std::pair<std::string, TokenInfo>> Create(std::string_view name,
                                                         Clock::time_point now);
  bool Valid(std::string_view token);
  std::vector<TokenInfo> List();
  // Removes the token of that id and writes the file; kNotFound when there
  // is none.
  base::Error Revoke(std::string_view id);

 private:
  struct Entry {
    std::string digest;
    TokenInfo info;
  };
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    bool operator==(const Stamp& o) const;
  };
  // Reads the file again when it changed since it was read; under mu_.
  base::Error refresh();
  base::Error write();  // under mu_

  const std::string path_;
  std::mutex mu_;
  std::vector<Entry> entries_;
  Stamp stamp_;
};

}  // namespace scribbet::auth
