/*
 * Holds sessions in a map from the digest of a secret to the time its session ends, and copies
 * that map to and from a text file. A caller sees a secret once, from Create; afterwards Check,
 * Valid and End hash what they are given and look the digest up under mu_. Each change to the map
 * after loading raises changes_, and Save compares that count with saved_ to decide whether to
 * write. No other method writes the file, so a change lasts through a restart only once Save has
 * run.
 */
#include "backend/internal/auth/sessions.h"

#include <algorithm>
#include <charconv>

#include "backend/internal/auth/secret.h"
#include "backend/internal/auth/state_file.h"

namespace scribbet::auth {

namespace {

constexpr std::string_view kHeader = "scribbet sessions 1\n";

int64_t ToSeconds(Sessions::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch())
      .count();
}

bool IsDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

base::Error Sessions::Load(Clock::time_point now) {
  if (path_.empty()) return {};
  // Roomy for a full set: a line is 64 + 1 + 10 + 1 = 76 bytes with today's ten-digit times, so
  // 10,000 sessions take about 760,000 bytes of the 4 MiB.
  auto text = ReadSmallFile(path_, 4 << 20);
  if (!text.Ok()) {
    if (text.Err().Is(base::ErrorKind::kNotFound)) return {};
    return text.Err();
  }
  std::lock_guard lock(mu_);
  auto lines = RecordLines(*text, kHeader, path_, "sessions");
  if (!lines.Ok()) return lines.Err();
  // Loading leaves changes_ alone, so a Save straight after it writes nothing, and skipped lines
  // stay in the file until a later change is saved.
  for (std::string_view line : *lines) {
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view digest = line.substr(0, blank);
    std::string_view end = line.substr(blank + 1);
    int64_t secs = 0;
    auto [p, ec] = std::from_chars(end.data(), end.data() + end.size(), secs);
    // from_chars stops at the first character that is no digit, so "12x" parses as 12; comparing p
    // with the end refuses it.
    if (!IsDigest(digest) || ec != std::errc() || p != end.data() + end.size())
      continue;
    Clock::time_point at{std::chrono::seconds(secs)};
    // A clock set back must not make a session last longer than it may.
    if (at <= now || at > now + kLifetime) continue;
    ends_[std::string(digest)] = at;
  }
  return {};
}

std::string Sessions::Create(Clock::time_point now) {
  std::string secret = NewSecret();
  std::lock_guard lock(mu_);
  // Ended sessions go first, so a live one is pushed out only when live ones alone fill the limit.
  dropEnded(now);
  if (ends_.size() >= kMaxSessions) {
    auto first = std::min_element(
        ends_.begin(), ends_.end(),
        [](const auto& a, const auto& b) { return a.second < b.second; });
    ends_.erase(first);
  }
  ends_[Digest(secret)] = now + kLifetime;
  ++changes_;
  return secret;
}

Sessions::Use Sessions::Check(std::string_view secret, Clock::time_point now) {
  if (secret.empty()) return Use::kUnknown;
  std::string digest = Digest(secret);
  std::lock_guard lock(mu_);
  auto it = ends_.find(digest);
  if (it == ends_.end()) return Use::kUnknown;
  if (it->second <= now) {
    ends_.erase(it);
    ++changes_;
    return Use::kUnknown;
  }
  // With 30 days of life and a renewal step of 1 day, more than 29 days left means the last
  // renewal was under a day ago. At exactly 29 days left the session is renewed.
  if (it->second - now > kLifetime - kRenewEvery) return Use::kValid;
  it->second = now + kLifetime;
  ++changes_;
  return Use::kRenewed;
}

bool Sessions::Valid(std::string_view secret, Clock::time_point now) {
  if (secret.empty()) return false;
  std::string digest = Digest(secret);
  std::lock_guard lock(mu_);
  auto it = ends_.find(digest);
  return it != ends_.end() && it->second > now;
}

bool Sessions::End(std::string_view secret) {
  if (secret.empty()) return false;
  std::string digest = Digest(secret);
  std::lock_guard lock(mu_);
  if (ends_.erase(digest) == 0) return false;
  ++changes_;
  return true;
}

size_t Sessions::Size() {
  std::lock_guard lock(mu_);
  return ends_.size();
}

void Sessions::dropEnded(Clock::time_point now) {
  for (auto it = ends_.begin(); it != ends_.end();) {
    if (it->second <= now) {
      it = ends_.erase(it);
      ++changes_;
    } else {
      ++it;
    }
  }
}

std::string Sessions::text() {
  std::string out(kHeader);
  for (const auto& [digest, end] : ends_) {
    out += digest;
    out += ' ';
    out += std::to_string(ToSeconds(end));
    out += '\n';
  }
  return out;
}

base::Error Sessions::Save() {
  if (path_.empty()) return {};
  std::lock_guard save(saveMu_);
  std::string content;
  uint64_t version;
  {
    // Only the copy is made under mu_; the slow write happens outside it, so that Check and the
    // others need not wait for the disk. Locks are taken in the order saveMu_, then mu_.
    std::lock_guard lock(mu_);
    if (changes_ == saved_) return {};
    content = text();
    version = changes_;
  }
  if (base::Error err = ReplaceFile(path_, content)) return err;
  // The count belongs to the copy that was written: a change made during the write leaves changes_
  // ahead, so the next Save writes again. A failed write does not get here and is tried again too.
  saved_ = version;
  return {};
}

}  // namespace scribbet::auth
