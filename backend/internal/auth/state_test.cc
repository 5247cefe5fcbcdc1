// The files sign-in keeps: the password's hash, sessions and tokens.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/auth/access.h"
#include "backend/internal/auth/password.h"
#include "backend/internal/auth/secret.h"
#include "backend/internal/auth/sessions.h"
#include "backend/internal/auth/state_file.h"
#include "backend/internal/auth/tokens.h"
#include "backend/platform/base/fd.h"
#include "backend/testing/support.h"

namespace scribbet::auth {
namespace {

using namespace std::chrono_literals;

// The mask drops the file type from st_mode but keeps the set-id and sticky bits with the
// permissions, so a comparison with 0600 also fails on a stray special bit.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RecordLinesTest, HeaderThenLines) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
  };
  // The header includes its line feed, so the first text has no lines at all rather than one empty
  // line. An empty line between two others is kept as a record; it is up to the caller to skip it.
  for (const Case& c : std::vector<Case>{
           {"kind 1\n", {}},
           {"kind 1\na\nb\n", {"a", "b"}},
           {"kind 1\na\n\nb", {"a", "", "b"}},  // the last line unended
       }) {
    auto lines = RecordLines(c.text, "kind 1\n", "/d/f", "things");
    ASSERT_TRUE(lines.Ok()) << c.text;
    EXPECT_EQ(*lines, c.lines) << c.text;
  }
  // Another kind, another version, or a header cut short is no such file.
  for (std::string_view text : {"", "kind 1", "kind 2\na\n", "other\n"}) {
    // "kind 1" is refused although its words are right, because the line feed that ends the header
    // is missing.
    auto lines = RecordLines(text, "kind 1\n", "/d/f", "things");
    ASSERT_FALSE(lines.Ok()) << text;
    EXPECT_TRUE(lines.Err().Is(base::ErrorKind::kInvalid));
    EXPECT_EQ(lines.Err().Message(), "/d/f: not a file of things");
  }
}

TEST(SecretTest, RandomAndDigested) {
  std::string a = NewSecret(), b = NewSecret("p_");
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(b.substr(0, 2), "p_");
  // The prefix is cut off first; with it left on, the two would differ even if the random parts
  // were equal.
  EXPECT_NE(a, b.substr(2));
  // The well-known SHA-256 value for "abc". It pins the algorithm as well as the form, 64
  // lower-case hex digits, which IsDigest requires of every line in the sessions file.
  EXPECT_EQ(Digest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(SameText("abc", "abc"));
  EXPECT_FALSE(SameText("abc", "abd"));
  EXPECT_FALSE(SameText("abc", "ab"));
}

TEST(PasswordTest, HashVerifyAndFile) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash.Ok());
  // An encoded Argon2 hash carries its salt and cost settings, which is why VerifyPassword needs
  // only this text and the password.
  EXPECT_TRUE(hash->starts_with("$argon2id$"));
  EXPECT_TRUE(VerifyPassword(*hash, "correct horse"));
  EXPECT_FALSE(VerifyPassword(*hash, "correct horsf"));
  EXPECT_FALSE(VerifyPassword(*hash, ""));
  // A malformed hash counts as a wrong password.
  EXPECT_FALSE(VerifyPassword("not a hash", "correct horse"));

  test::TempDir dir;
  const std::string file = dir / "pw";
  // An Error is true when it holds a failure, so ASSERT_FALSE here means that the write worked.
  ASSERT_FALSE(ReplaceFile(file, PasswordFileText(*hash)));
  EXPECT_EQ(ModeOf(file), 0600u);
  auto read = ReadPasswordFile(file);
  ASSERT_TRUE(read.Ok()) << read.Err().Message();
  EXPECT_EQ(*read, *hash);
  // Only "pw" may be left: the temporary file ReplaceFile writes beside it must have been renamed
  // into place.
  EXPECT_EQ(test::TreeNames(dir.path()), std::set<std::string>{"pw"});

  // A file that holds the bare password instead of its hash must be refused, not taken as a hash.
  test::WriteFile(file, "correct horse\n");
  EXPECT_TRUE(ReadPasswordFile(file).Err().Is(base::ErrorKind::kInvalid));
  EXPECT_TRUE(
      ReadPasswordFile(dir / "missing").Err().Is(base::ErrorKind::kNotFound));
  EXPECT_FALSE(ReadPasswordFile(dir.path()).Ok());
}

TEST(SessionsTest, LifeOfASession) {
  Sessions s;
  // The time is passed to each call, so the test moves through weeks by adding to now and has no
  // need to sleep.
  auto now = Sessions::Clock::now();
  std::string secret = s.Create(now);
  EXPECT_EQ(s.Check(secret, now), Sessions::Use::kValid);
  EXPECT_EQ(s.Check(secret + "x", now), Sessions::Use::kUnknown);
  // Check hashes whatever it is given, so a digest taken from the file is hashed once more,
  // matches no entry and signs no one in.
  EXPECT_EQ(s.Check(Digest(secret), now), Sessions::Use::kUnknown);
  EXPECT_EQ(s.Check("", now), Sessions::Use::kUnknown);
  // Used after a day it is renewed, once, and then lasts from then on.
  now += Sessions::kRenewEvery + 1s;
  // One day and one second after Create, 29 days less a second are left, which is under the 29-day
  // mark. The renewal sets the end to 30 days from now, so the check a second later finds nearly
  // all of it left and does not renew again.
  EXPECT_EQ(s.Check(secret, now), Sessions::Use::kRenewed);
  EXPECT_EQ(s.Check(secret, now + 1s), Sessions::Use::kValid);
  // A second before the end the session still counts, and this renewal moves its end almost 60
  // days past now.
  EXPECT_EQ(s.Check(secret, now + Sessions::kLifetime - 1s),
            Sessions::Use::kRenewed);
  // Left alone for its lifetime, it ends.
  std::string other = s.Create(now);
  // The end itself is outside the session's life: at exactly kLifetime it is over.
  EXPECT_EQ(s.Check(other, now + Sessions::kLifetime), Sessions::Use::kUnknown);
  EXPECT_TRUE(s.End(secret));
  EXPECT_FALSE(s.End(secret));
  // By time alone this session would have weeks left, so kUnknown here can only come from End.
  EXPECT_EQ(s.Check(secret, now + 2s), Sessions::Use::kUnknown);
}

TEST(SessionsTest, KeptInAFileOfDigests) {
  test::TempDir dir;
  const std::string file = dir / ".scribbet-sessions";
  auto now = Sessions::Clock::now();
  std::string kept, ended;
  {
    Sessions s(file);
    kept = s.Create(now);
    ended = s.Create(now);
    ASSERT_FALSE(s.Save());
    std::string text = test::ReadFile(file);
    // The secret must not be in the file in any place; the next line checks that its digest is, so
    // that the search is not passed by an empty file.
    EXPECT_EQ(text.find(kept), std::string::npos);
    EXPECT_NE(text.find(Digest(kept)), std::string::npos);
    EXPECT_TRUE(s.End(ended));
    ASSERT_FALSE(s.Save());
    ASSERT_FALSE(s.Save());  // nothing new: nothing written
  }
  EXPECT_EQ(ModeOf(file), 0600u);
  Sessions again(file);
  ASSERT_FALSE(again.Load(now));
  // The file holds whole seconds, so the loaded end may be up to a second early. That still leaves
  // more than 29 days, hence kValid and not kRenewed.
  EXPECT_EQ(again.Check(kept, now), Sessions::Use::kValid);
  EXPECT_EQ(again.Check(ended, now), Sessions::Use::kUnknown);
  // Sessions that ended while the server was down are not taken.
  Sessions later(file);
  ASSERT_FALSE(later.Load(now + Sessions::kLifetime));
  EXPECT_EQ(later.Size(), 0u);
  // Nor are lines that cannot be read, nor a file of something else.
  test::WriteFile(file, "scribbet sessions 1\nzz 1\n" + Digest("a") + " x\n");
  Sessions bad(file);
  // The header is right, so loading succeeds with both lines skipped: "zz" is no digest, and the
  // second line has a proper digest but no number.
  ASSERT_FALSE(bad.Load(now));
  EXPECT_EQ(bad.Size(), 0u);
  test::WriteFile(file, "hello\n");
  EXPECT_TRUE(Sessions(file).Load(now));
  EXPECT_FALSE(Sessions(dir / "missing").Load(now));
}

TEST(TokensTest, CreateUseRevokeAndAnotherWriter) {
  test::TempDir dir;
  const std::string file = dir / std::string(kTokensFile);
  Tokens t(file);
  // The file does not exist yet, which counts as holding no tokens.
  ASSERT_FALSE(t.Load());
  auto made = t.Create("backup script", Tokens::Clock::now());
  ASSERT_TRUE(made.Ok()) << made.Err().Message();
  const std::string token = made->first;
  EXPECT_TRUE(token.starts_with(kTokenPrefix));
  EXPECT_TRUE(t.Valid(token));
  // One character changed (never to itself: the token is random).
  const char last = token.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(t.Valid(token.substr(0, token.size() - 1) + last));
  // A digest is bare hex without the token prefix, so Valid refuses it before looking at any
  // entry.
  EXPECT_FALSE(t.Valid(Digest(token)));
  EXPECT_EQ(test::ReadFile(file).find(token), std::string::npos);
  EXPECT_EQ(ModeOf(file), 0600u);

  // Another program adds a token to the file: it counts at once.
  Tokens other(file);
  // other has to know the first token before it adds its own, because each write replaces the
  // whole file.
  ASSERT_FALSE(other.Load());
  auto second = other.Create("phone shortcut", Tokens::Clock::now());
  ASSERT_TRUE(second.Ok());
  // t is not told of the change. The rename put a new file at the path, so its stamp differs and
  // Valid reads it again.
  EXPECT_TRUE(t.Valid(second->first));
  auto list = t.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "backup script");
  EXPECT_EQ(list[1].id, second->second.id);

  EXPECT_FALSE(t.Revoke(made->second.id));
  EXPECT_TRUE(t.Revoke(made->second.id).Is(base::ErrorKind::kNotFound));
  EXPECT_FALSE(t.Valid(token));
  // The revocation reaches other through the file in the same way, while the token it made itself
  // goes on working.
  EXPECT_FALSE(other.Valid(token));
  EXPECT_TRUE(other.Valid(second->first));

  // One name for each rule: empty, one byte over the limit of 100, a tab, which would split a
  // field in the file, and a byte that never occurs in UTF-8.
  for (std::string bad : {std::string(), std::string(101, 'a'),
                          std::string("a\tb"), std::string("\xff")}) {
    EXPECT_FALSE(Tokens::NameProblem(bad).empty()) << bad;
    EXPECT_FALSE(t.Create(bad, Tokens::Clock::now()).Ok());
  }
  // The u with dots is two bytes, both above 0x7f, and must not be taken for control characters.
  EXPECT_TRUE(Tokens::NameProblem("Notizen für das Telefon").empty());
}

TEST(SettingsTest, FromTheEnvironment) {
  struct Case {
    const char *file, *mode, *trust;
    std::optional<Mode> want;  // nothing: refused
  };
  // Without a mode the file decides: none gives kLocal, one gives kPassword. A password mode
  // without a file and "none" with one contradict themselves and are refused. Mode words must
  // match exactly, and trust does not take a host name.
  const Case cases[] = {
      {"", "", "", Mode::kLocal},
      {"/etc/pw", "", "", Mode::kPassword},
      {"/etc/pw", "password", "", Mode::kPassword},
      {"", "none", "127.0.0.1", Mode::kOpen},
      {"", "password", "", {}},
      {"/etc/pw", "none", "", {}},
      {"", "None", "", {}},
      {"", "off", "", {}},
      {"", "", "proxy.example", {}},
  };
  for (const Case& c : cases) {
    auto s = ParseSettings(c.file, c.mode, c.trust);
    EXPECT_EQ(s.Ok(), c.want.has_value())
        << c.file << "|" << c.mode << "|" << c.trust;
    if (s.Ok() && c.want) {
      EXPECT_EQ(s->mode, *c.want);
    }
  }
  // One warning at start when listening beyond this machine, saying what
  // follows; none on loopback, nor with a password behind a proxy.
  base::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  logger::Logger log(devNull.Get());
  auto warning = [&](Mode mode, std::string_view host, std::string_view trust,
                     bool tls = false) {
    Settings s;
    s.mode = mode;
    s.trusted = *AddressSet::Parse(trust);
    return Access(std::move(s), log).StartWarning(host, tls);
  };
  EXPECT_EQ(warning(Mode::kLocal, "127.0.0.1", ""), "");
  EXPECT_EQ(warning(Mode::kOpen, "[::1]", ""), "");
  EXPECT_NE(warning(Mode::kLocal, "0.0.0.0", "").find("SCRIBBET_PASSWORD_FILE"),
            std::string::npos);
  EXPECT_NE(warning(Mode::kOpen, "", "").find("SCRIBBET_AUTH=none"),
            std::string::npos);
  EXPECT_NE(warning(Mode::kPassword, "0.0.0.0", "").find("plain HTTP"),
            std::string::npos);
  // Either a trusted proxy or TLS is enough to silence the plain HTTP warning.
  EXPECT_EQ(warning(Mode::kPassword, "0.0.0.0", "127.0.0.1"), "");
  EXPECT_EQ(warning(Mode::kPassword, "0.0.0.0", "", true), "");
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("[::1]"));
  EXPECT_TRUE(IsLoopbackHost("localhost"));
  EXPECT_FALSE(IsLoopbackHost(""));
  EXPECT_FALSE(IsLoopbackHost("0.0.0.0"));
  EXPECT_FALSE(IsLoopbackHost("notes.example"));
}

}  // namespace
}  // namespace scribbet::auth
