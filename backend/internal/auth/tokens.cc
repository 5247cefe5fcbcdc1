/*
 * Keeps the digests of access tokens in a file that other programs may change too, with a copy in
 * memory for lookups. Every public method but NameProblem takes mu_ and calls refresh, which
 * compares the file's stamp with stamp_ and reads the file again when they differ. Create and
 * Revoke then change entries_ and write the whole file back, so refreshing first is what keeps
 * tokens another program has added. If the write fails they undo their change in memory.
 */
#include "backend/internal/auth/tokens.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "backend/internal/auth/secret.h"
#include "backend/internal/auth/state_file.h"
#include "backend/platform/base/text/utf8.h"

namespace scribbet::auth {

namespace {

constexpr std::string_view kHeader = "scribbet tokens 1\n";

// One line: digest, id, creation time, name, separated by tabs.
bool ParseLine(std::string_view line, std::string& digest, TokenInfo& info) {
  std::string_view f[4];
  for (int i = 0; i < 3; ++i) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return false;
    f[i] = line.substr(0, tab);
    line.remove_prefix(tab + 1);
  }
  // Whatever follows the third tab is the name. A further tab would be part of it, and NameProblem
  // refuses tabs as control characters, so a line with five fields is skipped.
  f[3] = line;
  int64_t created = 0;
  auto [p, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), created);
  if (f[0].size() != 64 || f[1].empty() || ec != std::errc() ||
      p != f[2].data() + f[2].size() || !Tokens::NameProblem(f[3]).empty())
    return false;
  // The outputs are set only after every check has passed.
  digest.assign(f[0]);
  info = TokenInfo{std::string(f[1]), std::string(f[3]), created};
  return true;
}

}  // namespace

// Replacing the file by a rename gives it another inode, so the change shows even when size and
// time happen to be equal.
bool Tokens::Stamp::operator==(const Stamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
}

std::string_view Tokens::NameProblem(std::string_view name) {
  if (name.empty()) return "a token needs a name";
  if (name.size() > kMaxTokenName) return "a token's name is too long";
  if (!base::text::ValidUtf8(name)) return "a token's name must be UTF-8 text";
  // The bytes are read as unsigned: as signed char, 0xc3 would be negative, fall below 0x20 and
  // rule out accented letters. Refusing tabs and line feeds also keeps a name from breaking the
  // file's lines.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f)
      return "a token's name cannot hold control characters";
  }
  return {};
}

base::Error Tokens::Load() {
  std::lock_guard lock(mu_);
  // The blank stamp has size -1, which no existing file can have, so refresh reads the file even
  // if it has not changed.
  stamp_ = Stamp{};
  return refresh();
}

base::Error Tokens::refresh() {
  struct stat st;
  Stamp now;
  if (::stat(path_.c_str(), &st) == 0) {
    now = Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  } else if (errno != ENOENT) {
    return base::Error::PathError("stat", path_, errno);
  }
  if (now == stamp_) return {};
  // The old entries go before the read, so that a file which cannot be read leaves no earlier
  // token valid.
  entries_.clear();
  stamp_ = now;
  // Still -1 when stat found no file: there is nothing to read and there are no tokens.
  if (now.size < 0) return {};
  auto text = ReadSmallFile(path_, 1 << 20);
  if (!text.Ok()) return text.Err();
  auto lines = RecordLines(*text, kHeader, path_, "tokens");
  if (!lines.Ok()) return lines.Err();
  for (std::string_view line : *lines) {
    Entry e;
    if (ParseLine(line, e.digest, e.info)) entries_.push_back(std::move(e));
  }
  return {};
}

base::Error Tokens::write() {
  std::string out(kHeader);
  for (const Entry& e : entries_) {
    out += e.digest + '\t' + e.info.id + '\t' + std::to_string(e.info.created) +
           '\t' + e.info.name + '\n';
  }
  if (base::Error err = ReplaceFile(path_, out)) return err;
  // Taking the stamp of the file just written spares the next refresh from reading it back. If
  // this stat fails, the old stamp stays and the file is simply read again.
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0)
    stamp_ = Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  return {};
}

base::Result<std::pair<std::string, TokenInfo>> Tokens::Create(
    std::string_view name, Clock::time_point now) {
  if (std::string_view why = NameProblem(name); !why.empty())
    return base::Error(base::ErrorKind::kInvalid, std::string(why));
  std::lock_guard lock(mu_);
  if (base::Error err = refresh()) return err;
  if (entries_.size() >= kMaxTokens) {
    return base::Error(base::ErrorKind::kTooLarge, "too many tokens");
  }
  std::string token = NewSecret(kTokenPrefix);
  Entry e;
  e.digest = Digest(token);
  // The id is a digest of the digest: it names the token and tells nothing
  // that would help to find it.
  e.info.id = Digest(e.digest).substr(0, 12);
  e.info.name = std::string(name);
  e.info.created =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())
          .count();
  entries_.push_back(e);
  // The token is handed out only once it is in the file. ReplaceFile leaves the old file in place
  // on failure, so dropping the entry makes memory match it again.
  if (base::Error err = write()) {
    entries_.pop_back();
    return err;
  }
  return std::make_pair(std::move(token), e.info);
}

bool Tokens::Valid(std::string_view token) {
  // Text without the prefix is turned away before the cost of a hash, the lock and a stat.
  if (!token.starts_with(kTokenPrefix)) return false;
  const std::string digest = Digest(token);
  auto known = [&] {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return e.digest == digest; });
  };
  std::lock_guard lock(mu_);
  // A stat per use: a token removed from the file by hand, or by another
  // server on the same folder, stops working at once.
  if (refresh()) return false;
  return known();
}

std::vector<TokenInfo> Tokens::List() {
  std::lock_guard lock(mu_);
  // An error is not reported: after a failed stat the list is the last one known, after a failed
  // read it is empty.
  static_cast<void>(refresh());
  std::vector<TokenInfo> out;
  for (const Entry& e : entries_) out.push_back(e.info);
  return out;
}

base::Error Tokens::Revoke(std::string_view id) {
  std::lock_guard lock(mu_);
  if (base::Error err = refresh()) return err;
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.info.id == id; });
  if (it == entries_.end()) {
    return base::Error(base::ErrorKind::kNotFound, "no such token");
  }
  Entry removed = *it;
  entries_.erase(it);
  if (base::Error err = write()) {
    // The entry returns at the end, not to its old place: with A, B, C, a failed removal of A
    // leaves B, C, A in memory.
    entries_.push_back(std::move(removed));
    return err;
  }
  return {};
}

}  // namespace scribbet::auth
