// Who may use the server, seen from outside the built binary: sign-in with
// a password, sessions and tokens, the refusal of other machines while no
// password is set, and proxies that are trusted about their clients.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/testing/support.h"
#include "backend/testing/unprivileged.h"

namespace scribbet::integration {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassword = "correct horse battery";
constexpr std::string_view kSecret = "the secret plans";

std::string PasswdPath() {
  return fs::path(BinaryPath()).parent_path() / "scribbet-passwd";
}

// Runs scribbet-passwd with args, input on its standard input.
RunResult Passwd(const std::string& args, std::string_view input) {
  TempDir tmp;
  WriteFile(tmp / "in", input);
  SpawnOptions o;
  o.program = "/bin/sh";
  return RunBinary({"-c", "\"$0\" " + args + " < \"$1\"", PasswdPath(),
                    tmp / "in"},
                   o, 30s);
}

struct Answer {
  int status = 0;
  std::string raw;
  Response r;
};

// A scribbet with a data directory holding notes whose text is kSecret.
struct Guarded : ServerProcess {
  std::vector<std::string> env;

  void Start() {
    fs::create_directories(dir / "data/notes");
    fs::create_directories(dir / "frontend/dist");
    WriteFile(dir / "frontend/dist/index.html", "<!doctype html>shell");
    WriteFile(Data("a.md"), kSecret);
    WriteFile(Data("notes/b.md"), kSecret);
    WriteFile(Data("picture.png"), kSecret);
    SpawnOptions o;
    o.env = env;
    Spawn("data", o);
    ASSERT_TRUE(Up()) << proc->Stdout() << proc->Stderr();
  }
  void WithPassword() {
    RunResult made = Passwd("\"" + (dir / "pw") + "\"",
                            std::string(kPassword) + "\n");
    ASSERT_EQ(made.status, 0) << made.err;
    env.push_back("SCRIBBET_PASSWORD_FILE=" + (dir / "pw"));
  }
  // One request on a fresh connection. The answer to HEAD has no body, which
  // its Content-Length does not tell: it is read until the server closes.
  Answer Send(std::string_view raw) {
    Answer a;
    if (raw.starts_with("HEAD ")) {
      Conn c(port);
      std::string req(raw);
      req.insert(req.find("\r\n") + 2, "Connection: close\r\n");
      if (c.ok() && c.Send(req)) a.raw = c.ReadAll();
      if (a.raw.size() > 12) a.status = std::atoi(a.raw.c_str() + 9);
      return a;
    }
    a.raw = Exchange(port, raw);
    a.r = ParseResponse(a.raw);
    a.status = a.r.status;
    return a;
  }
  Answer Do(std::string_view method, std::string_view target,
            std::string_view extra = "",
            std::optional<std::string_view> body = std::nullopt) {
    return Send(Request(method, target, port, body, extra));
  }
  std::string Log() { return proc->Stdout(); }
  // The cookie of a sign-in with kPassword, as "name=value".
  std::string SignIn(std::string_view extra = "") {
    Answer a = Do("POST", "/auth/sign-in",
                  std::string("Content-Type: application/x-www-form-urlencoded\r\n") +
                      std::string(extra),
                  "password=correct+horse+battery");
    EXPECT_EQ(a.status, 204) << a.raw;
    std::string c = a.r.Header("Set-Cookie").value_or("");
    return c.substr(0, c.find(';'));
  }
};

// No request reaches a note, a listing or a search without a valid session
// or token: every route, every method, with no cookie, a made-up one, an
// ended one, and the forgeries within a client's reach (a session's digest
// read from the server's file, a valid session of another instance, a
// valid cookie changed by one letter, a token revoked or changed).
TEST(SignInTest, NothingIsReachableUnsigned) {
  Guarded s;
  s.WithPassword();
  fs::create_directories(s.dir / "data");
  RunResult token = Passwd("--token scripts \"" + (s.dir / "data") + "\"", "");
  ASSERT_EQ(token.status, 0) << token.err;
  s.Start();
  // A session that has ended: made, then its end in the server's file moved
  // to a moment that has passed by the time the table is sent.
  std::string ended = s.SignIn();
  ended = ended.substr(ended.find('=') + 1);
  ASSERT_EQ(s.Stop(), 0);
  std::string file = ReadFile(s.Data(".scribbet-sessions"));
  const long soon = static_cast<long>(std::time(nullptr)) + 2;
  WriteFile(s.Data(".scribbet-sessions"),
            file.substr(0, file.rfind(' ') + 1) + std::to_string(soon) + "\n");
  SpawnOptions o;
  o.env = s.env;
  s.Spawn("data", o);
  ASSERT_TRUE(s.Up());
  const std::string cookieName = "scribbet-session-" + std::to_string(s.port);
  const std::string good = s.SignIn();
  while (std::time(nullptr) <= soon) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(good.starts_with(cookieName + "=")) << good;
  const std::string secret = good.substr(cookieName.size() + 1);
  std::string sessionsFile = ReadFile(s.Data(".scribbet-sessions"));
  std::string digest = sessionsFile.substr(sessionsFile.find('\n') + 1, 64);
  std::string tampered = secret;
  tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
  std::string tok = token.out.substr(0, token.out.find('\n'));
  std::string badTok = tok;
  badTok.back() = badTok.back() == 'A' ? 'B' : 'A';

  const std::vector<std::pair<std::string, std::string>> creds = {
      {"no cookie", ""},
      {"ended session", "Cookie: " + cookieName + "=" + ended + "\r\n"},
      {"made-up cookie", "Cookie: " + cookieName + "=" + std::string(43, 'x') + "\r\n"},
      {"digest as cookie", "Cookie: " + cookieName + "=" + digest + "\r\n"},
      {"another instance's cookie", "Cookie: scribbet-session-1=" + secret + "\r\n"},
      {"cookie one letter off", "Cookie: " + cookieName + "=" + tampered + "\r\n"},
      {"quoted forgery", "Cookie: " + cookieName + "=\"" + tampered + "\"\r\n"},
      {"token one letter off", "Authorization: Bearer " + badTok + "\r\n"},
      {"cookie in Authorization", "Authorization: Bearer " + secret + "\r\n"},
      {"basic credentials", "Authorization: Basic OmNvcnJlY3QgaG9yc2UgYmF0dGVyeQ==\r\n"},
  };
  // Each path and whether it leads to notes (API route, notes folder), so
  // that it must answer 401.
  const std::vector<std::pair<std::string, bool>> paths = {
      {"/api/a.md", true},
      {"/api/notes/b.md", true},
      {"/api/notes%2Fb.md", true},
      {"/api/%61.md", true},
      {"/api//a.md", true},
      {"/api/./a.md?x=1", true},
      {"/api/x/../a.md", true},
      {"/../api/a.md", true},
      {"/api/new.md", true},
      {"/files/", true},
      {"/files/?q=secret", true},
      {"/files//?q=secret", true},
      {"/files/picture.png", true},
      {"/files//notes/b.md", true},
      {"/files/notes/../a.md", true},
      {"/auth/tokens", true},
      {"/auth/tokens/abc", true},
      {"/", false},
      {"/index.html", false},
      {"/api/a.md/", false},
      {"/API/a.md", false},
      {"/files", false},
  };
  const std::vector<std::string> methods = {"GET",     "HEAD",  "POST",
                                            "PUT",     "DELETE", "OPTIONS",
                                            "PATCH",   "PROPFIND"};
  int sent = 0;
  for (const auto& [credName, cred] : creds) {
    for (const auto& [path, guarded] : paths) {
      for (const std::string& m : methods) {
        const bool withBody = m == "POST" || m == "PUT" || m == "PATCH";
        Answer a = s.Do(m, path, cred,
                        withBody ? std::optional<std::string_view>("overwritten")
                                 : std::nullopt);
        ++sent;
        SCOPED_TRACE(credName + " " + m + " " + path);
        EXPECT_EQ(a.raw.find(kSecret), std::string::npos) << a.raw;
        if (guarded) {
          EXPECT_EQ(a.status, 401) << a.raw;
        } else {
          EXPECT_NE(a.status, 0);
        }
      }
    }
  }
  // An absolute-form target and a Host that names another server.
  for (const std::string& target :
       {"http://127.0.0.1:" + std::to_string(s.port) + "/api/a.md",
        std::string("http://elsewhere.example/api/a.md")}) {
    Answer a = s.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(a.raw.find(kSecret), std::string::npos) << a.raw;
  }
  // Nothing was read, written, listed or searched.
  EXPECT_EQ(ReadFile(s.Data("a.md")), kSecret);
  EXPECT_EQ(ReadFile(s.Data("notes/b.md")), kSecret);
  EXPECT_FALSE(fs::exists(s.Data("new.md")));
  std::string log = s.Log();
  for (const char* line : {"GET request", "PUT request", "POST request",
                           "DELETE request", "List request", "Search request"}) {
    EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_GT(Count(log, "Invalid token from 127.0.0.1"), 0u);

  // The valid session and token reach the notes; so does every header
  // the document routes judge.
  for (const std::string& cred :
       {"Cookie: other=1; " + good + "\r\n", "Authorization: Bearer " + tok + "\r\n"}) {
    SCOPED_TRACE(cred);
    EXPECT_EQ(s.Do("GET", "/api/a.md", cred).r.body, kSecret);
    EXPECT_EQ(s.Do("GET", "/files/", cred).status, 200);
    EXPECT_EQ(s.Do("GET", "/api//a.md", cred).status, 301);
  }
  const std::string c = "Cookie: " + good + "\r\n";
  EXPECT_EQ(s.Do("PUT", "/files/new.png", c + "If-None-Match: *\r\n", "png").status, 201);
  EXPECT_EQ(s.Do("PUT", "/files/new.png", c + "If-None-Match: *\r\n", "png").status, 412);
  EXPECT_EQ(s.Do("PUT", "/api/a.md", c, "changed").status, 200);
  EXPECT_EQ(ReadFile(s.Data("a.md")), "changed");
  EXPECT_GT(sent, 1000);
}

// Sessions outlive a restart; one left unused until its end is refused.
TEST(SignInTest, SessionsOutliveARestartAndEnd) {
  Guarded s;
  s.WithPassword();
  s.Start();
  const std::string good = s.SignIn();
  ASSERT_FALSE(good.empty());
  const std::string value = good.substr(good.find('='));
  auto cookie = [&] {
    return "Cookie: scribbet-session-" + std::to_string(s.port) + value +
           "\r\n";
  };
  auto restart = [&] {
    ASSERT_EQ(s.Stop(), 0);
    SpawnOptions o;
    o.env = s.env;
    s.Spawn("data", o);
    ASSERT_TRUE(s.Up());
  };
  restart();
  EXPECT_EQ(s.Do("GET", "/api/a.md", cookie()).status, 200);
  ASSERT_EQ(s.Stop(), 0);
  // The session's end, as the file keeps it, moved to two seconds from now.
  std::string file = ReadFile(s.Data(".scribbet-sessions"));
  size_t blank = file.rfind(' ');
  ASSERT_NE(blank, std::string::npos);
  const long soon = static_cast<long>(std::time(nullptr)) + 2;
  WriteFile(s.Data(".scribbet-sessions"),
            file.substr(0, blank + 1) + std::to_string(soon) + "\n");
  SpawnOptions o;
  o.env = s.env;
  s.Spawn("data", o);
  ASSERT_TRUE(s.Up());
  while (std::time(nullptr) <= soon) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.Do("GET", "/api/a.md", cookie()).status, 401);
  EXPECT_EQ(s.Do("GET", "/auth/session", cookie()).r.body,
            "{\"signedIn\":false}\n");
}

constexpr std::string_view kForm =
    "Content-Type: application/x-www-form-urlencoded\r\n";

TEST(SignInTest, SignInSignOutAndTheirLog) {
  Guarded s;
  s.WithPassword();
  s.Start();
  EXPECT_EQ(s.Do("GET", "/auth/session").r.body, "{\"signedIn\":false}\n");
  Answer shell = s.Do("GET", "/");
  EXPECT_EQ(shell.r.body, "<!doctype html>shell");
  EXPECT_EQ(shell.r.Header("Scribbet-Sign-In"), "on");

  Answer wrong = s.Do("POST", "/auth/sign-in", kForm, "password=Correct+horse+battery");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.r.body, "{\"error\":\"wrong password\"}\n");
  EXPECT_EQ(wrong.r.Header("Retry-After"), "1");
  EXPECT_FALSE(wrong.r.Header("Set-Cookie"));
  EXPECT_TRUE(s.proc->WaitForStdout(
      "level=warning msg=\"Sign-in failed for 127.0.0.1\""));
  // At once again: refused before the password is looked at.
  Answer early = s.Do("POST", "/auth/sign-in", kForm, "password=correct+horse+battery");
  EXPECT_EQ(early.status, 429);
  EXPECT_TRUE(early.r.Header("Retry-After"));
  EXPECT_EQ(Count(s.Log(), "Sign-in failed"), 1u);
  // A form without a password is no try: told so, during the back-off too.
  EXPECT_EQ(s.Do("POST", "/auth/sign-in", kForm, "nothing=here").status, 400);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(s.Do("POST", "/auth/sign-in", kForm, "nothing=here").status, 400);

  Answer in = s.Do("POST", "/auth/sign-in", kForm, "password=correct+horse+battery");
  ASSERT_EQ(in.status, 204) << in.raw;
  const std::string set = in.r.Header("Set-Cookie").value_or("");
  // Named after the port; 256 random bits in 43 characters of base64.
  EXPECT_TRUE(set.starts_with("scribbet-session-" + std::to_string(s.port) + "="))
      << set;
  EXPECT_EQ(set.find(';') - set.find('=') - 1, 43u) << set;
  EXPECT_NE(set.find("; Path=/; Max-Age=2592000; HttpOnly; SameSite=Strict"),
            std::string::npos)
      << set;
  EXPECT_EQ(set.find("Secure"), std::string::npos) << set;  // plain HTTP
  const std::string c = "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
  EXPECT_EQ(s.Do("GET", "/auth/session", c).r.body, "{\"signedIn\":true}\n");
  EXPECT_TRUE(s.proc->WaitForStdout("msg=\"Signed in: 127.0.0.1\""));

  // Tokens: made by a signed-in browser, used by a script, revoked.
  Answer made = s.Do("POST", "/auth/tokens", c + std::string(kForm), "name=backup+job");
  ASSERT_EQ(made.status, 201) << made.raw;
  size_t at = made.r.body.find("\"token\":\"");
  ASSERT_NE(at, std::string::npos);
  const std::string token = made.r.body.substr(at + 9, 47);
  ASSERT_TRUE(token.starts_with("sbt_")) << made.r.body;
  const std::string id = made.r.body.substr(made.r.body.find("\"id\":\"") + 6, 12);
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  EXPECT_EQ(s.Do("GET", "/api/a.md", bearer).r.body, kSecret);
  Answer list = s.Do("GET", "/auth/tokens", bearer);
  EXPECT_NE(list.r.body.find("\"name\":\"backup job\""), std::string::npos);
  EXPECT_EQ(list.r.body.find(token), std::string::npos);
  // A token neither makes nor revokes tokens: one that leaked cannot make
  // itself successors that outlive its revocation.
  for (auto [method, path] : {std::pair{"POST", std::string("/auth/tokens")},
                              std::pair{"DELETE", "/auth/tokens/" + id}}) {
    Answer refused = s.Do(method, path, bearer + std::string(kForm), "name=successor");
    EXPECT_EQ(refused.status, 403) << method << "\n" << refused.raw;
    EXPECT_EQ(refused.r.body,
              "{\"error\":\"tokens are made and revoked from a signed-in browser\"}\n");
  }
  EXPECT_EQ(s.Do("GET", "/auth/tokens", bearer).r.body, list.r.body);
  EXPECT_EQ(ReadFile(s.Data(".scribbet-tokens")).find(token), std::string::npos);
  EXPECT_EQ(s.Do("POST", "/auth/tokens", c + std::string(kForm), "name=").status, 400);
  EXPECT_EQ(s.Do("DELETE", "/auth/tokens/" + id, c).status, 204);
  EXPECT_EQ(s.Do("DELETE", "/auth/tokens/" + id, c).status, 404);
  EXPECT_EQ(s.Do("GET", "/api/a.md", bearer).status, 401);
  EXPECT_TRUE(s.proc->WaitForStdout("level=warning msg=\"Invalid token from 127.0.0.1\""));

  // A sign-in route answers only its own method, and not to other sites.
  EXPECT_EQ(s.Do("GET", "/auth/sign-in").status, 405);
  EXPECT_EQ(s.Do("POST", "/auth/session").status, 405);
  EXPECT_EQ(s.Do("GET", "/auth/elsewhere").status, 404);
  EXPECT_EQ(s.Do("POST", "/auth/sign-out",
                 c + "Origin: http://evil.example\r\n").status,
            403);
  EXPECT_EQ(s.Do("GET", "/api/a.md", c).status, 200);

  Answer out = s.Do("POST", "/auth/sign-out", c);
  EXPECT_EQ(out.status, 204);
  EXPECT_NE(out.r.Header("Set-Cookie").value_or("").find("=; Path=/; Max-Age=0"),
            std::string::npos);
  EXPECT_EQ(s.Do("GET", "/api/a.md", c).status, 401);
  EXPECT_TRUE(s.proc->WaitForStdout("msg=\"Signed out: 127.0.0.1\""));
  EXPECT_EQ(s.proc->Stderr(), "");
}

// A password file that cannot be read, or settings that contradict each
// other, stop the start: serving without the sign-in asked for is no answer.
TEST(SignInTest, BadSettingsStopTheStart) {
  TempDir dir;
  WriteFile(dir / "not-a-hash", "hunter22\n");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"SCRIBBET_PASSWORD_FILE=" + (dir / "missing")},
       "SCRIBBET_PASSWORD_FILE: open " + (dir / "missing") +
           ": no such file or directory"},
      {{"SCRIBBET_PASSWORD_FILE=" + (dir / "not-a-hash")}, "holds no password hash"},
      {{"SCRIBBET_AUTH=off"}, "SCRIBBET_AUTH must be none or password"},
      {{"SCRIBBET_AUTH=password"}, "SCRIBBET_AUTH=password needs SCRIBBET_PASSWORD_FILE"},
      {{"SCRIBBET_TRUST_PROXY=proxy.lan"}, "SCRIBBET_TRUST_PROXY: not an address"},
  };
  for (const auto& [env, want] : cases) {
    SpawnOptions o;
    o.env = env;
    o.cwd = dir.path();
    RunResult r = RunBinary({"--port", "0"}, o);
    EXPECT_EQ(r.status, 1) << env[0];
    EXPECT_NE(r.out.find("level=error msg=\"Settings error: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Server listening"), std::string::npos) << r.out;
  }
}

// With no password, a client that is not this machine is refused. One
// relayed by a proxy on this machine counts as such a client, unless the
// proxy is trusted (it then signs its clients in itself).
TEST(LocalOnlyTest, ProxiedClientsAreRefusedUnlessTheProxyIsTrusted) {
  const std::string relayed = "X-Forwarded-For: 192.0.2.44\r\n";
  {
    Guarded s;
    s.Start();
    Answer mine = s.Do("GET", "/api/a.md");
    EXPECT_EQ(mine.r.body, kSecret);
    EXPECT_FALSE(mine.r.Header("Scribbet-Sign-In"));
    EXPECT_EQ(s.Do("GET", "/api/a.md", "X-Forwarded-For: 127.0.0.1\r\n").status, 200);
    Answer a = s.Do("GET", "/api/a.md", relayed);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.r.Header("Content-Type"), "text/plain; charset=utf-8");
    for (const char* part :
         {"scribbet-passwd", "SCRIBBET_PASSWORD_FILE=", "SCRIBBET_TRUST_PROXY=",
          "SCRIBBET_AUTH=none"}) {
      EXPECT_NE(a.r.body.find(part), std::string::npos) << part << a.r.body;
    }
    EXPECT_EQ(s.Do("PUT", "/api/a.md", "Forwarded: for=192.0.2.44\r\n", "x").status, 403);
    EXPECT_EQ(ReadFile(s.Data("a.md")), kSecret);
    EXPECT_TRUE(s.proc->WaitForStdout(
        "level=warning msg=\"Request refused from 127.0.0.1: no password is set\""));
    // The log of a run from this machine alone is the one it always was.
    std::string log = s.Log();
    EXPECT_EQ(Count(log, "level=warning"), 2u) << log;
  }
  for (const char* env : {"SCRIBBET_TRUST_PROXY=127.0.0.1", "SCRIBBET_AUTH=none"}) {
    Guarded s;
    s.env = {env};
    s.Start();
    EXPECT_EQ(s.Do("GET", "/api/a.md", relayed).r.body, kSecret) << env;
    EXPECT_EQ(s.Log().find("level=warning"), std::string::npos) << s.Log();
  }
}

// Behind a trusted proxy: the host and scheme the client used count for the
// host and origin checks and the cookie, and back-off follows the client.
TEST(TrustedProxyTest, ClientsHostSchemeAndAddress) {
  Guarded s;
  s.WithPassword();
  s.env.push_back("SCRIBBET_TRUST_PROXY=127.0.0.1");
  s.env.push_back("SCRIBBET_ALLOWED_HOSTS=notes.example");
  s.Start();
  auto from = [](const char* addr) {
    return std::string("X-Forwarded-For: ") + addr + "\r\n" + std::string(kForm);
  };
  EXPECT_EQ(s.Do("POST", "/auth/sign-in", from("192.0.2.1"), "password=wrong").status, 401);
  EXPECT_TRUE(s.proc->WaitForStdout("msg=\"Sign-in failed for 192.0.2.1\""));
  EXPECT_EQ(s.Do("POST", "/auth/sign-in", from("192.0.2.1"), "password=wrong").status, 429);
  // Another client of the same proxy is not held back.
  EXPECT_EQ(s.Do("POST", "/auth/sign-in", from("192.0.2.2"), "password=wrong").status, 401);

  const std::string https =
      "X-Forwarded-For: 192.0.2.3\r\nX-Forwarded-Proto: https\r\n"
      "X-Forwarded-Host: notes.example\r\n";
  Answer in = s.Do("POST", "/auth/sign-in", https + std::string(kForm),
                   "password=correct+horse+battery");
  ASSERT_EQ(in.status, 204) << in.raw;
  std::string set = in.r.Header("Set-Cookie").value_or("");
  EXPECT_TRUE(set.ends_with("; Secure")) << set;
  const std::string c = "Cookie: " + set.substr(0, set.find(';')) + "\r\n";

  // The browser's Origin is the proxy's host; the proxy sent its own Host.
  const std::string origin = c + "Origin: https://notes.example\r\n";
  EXPECT_EQ(s.Do("PUT", "/api/a.md", origin + https, "saved").status, 200);
  EXPECT_EQ(ReadFile(s.Data("a.md")), "saved");
  // Without the proxy's word the same request is from another site...
  Answer cross = s.Do("PUT", "/api/a.md", origin, "lost");
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(ReadFile(s.Data("a.md")), "saved");
  // ... and a host the allow-list does not hold is refused as ever.
  EXPECT_EQ(s.Do("GET", "/api/a.md",
                 c + "X-Forwarded-Host: attacker.example\r\n").status,
            403);
}

// A sign-in whose password is still on its way holds back no other sign-in
// from its address: one try at a time counts from when the password is in.
TEST(SignInTest, ASlowBodyHoldsBackNoOne) {
  Guarded s;
  s.WithPassword();
  s.Start();
  const std::string body = "password=correct+horse+battery";
  Conn slow(s.port);
  ASSERT_TRUE(slow.Send("POST /auth/sign-in HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(s.port) + "\r\n" + std::string(kForm) +
                        "Content-Length: " + std::to_string(body.size()) +
                        "\r\nExpect: 100-continue\r\n\r\npass"));
  // "100 Continue" comes once the server has begun to read the body.
  std::string interim;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (interim.find("\r\n\r\n") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    pollfd p{slow.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    char buf[256];
    ssize_t n = ::recv(slow.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    interim.append(buf, static_cast<size_t>(n));
  }
  ASSERT_TRUE(interim.starts_with("HTTP/1.1 100 Continue")) << interim;

  EXPECT_FALSE(s.SignIn().empty());
  ASSERT_TRUE(slow.Send(body.substr(4)));
  Response late = ParseResponse(slow.ReadResponse());
  EXPECT_EQ(late.status, 204) << late.statusLine;
}

// Why the server cannot serve names the data directory, the folder it was
// started in and the user it runs as: with a password that is told to a
// signed-in client (session or token) and to this machine, and anyone else
// gets the bare status.
TEST(SignInTest, CausesAreToldOnlyToThoseWhoMayKnow) {
  Guarded s;
  s.WithPassword();
  s.env.push_back("SCRIBBET_TRUST_PROXY=127.0.0.1");
  fs::create_directories(s.dir / "data");
  RunResult made = Passwd("--token probe \"" + (s.dir / "data") + "\"", "");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string token = made.out.substr(0, made.out.find('\n'));
  s.Start();
  const std::string away = "X-Forwarded-For: 192.0.2.9\r\n";
  const std::string cookie = "Cookie: " + s.SignIn(away) + "\r\n";
  struct Client {
    const char* who;
    std::string extra;
    bool told;
  };
  const std::vector<Client> clients = {
      {"elsewhere", away, false},
      {"elsewhere, made-up cookie",
       away + "Cookie: scribbet-session-" + std::to_string(s.port) + "=x\r\n",
       false},
      {"elsewhere, made-up token", away + "Authorization: Bearer sbt_x\r\n",
       false},
      {"elsewhere, signed in", away + cookie, true},
      {"elsewhere, token", away + "Authorization: Bearer " + token + "\r\n",
       true},
      {"this machine", "", true},
      {"this machine through the proxy", "X-Forwarded-For: 127.0.0.1\r\n",
       true},
  };

  // The editor's files are missing: the 404 says where they were looked
  // for, and where the server was started.
  fs::rename(s.dir / "frontend/dist", s.dir / "frontend/gone");
  for (const Client& c : clients) {
    Answer a = s.Do("GET", "/app.js", c.extra);
    EXPECT_EQ(a.status, 404) << c.who;
    if (c.told) {
      EXPECT_TRUE(a.r.body.starts_with("404 page not found\n\nThe editor's "
                                       "files are missing: "))
          << c.who << ": " << a.r.body;
    } else {
      EXPECT_EQ(a.r.body, "404 page not found\n") << c.who;
    }
  }

  // The data directory is missing (its tokens' file with it: a token can
  // no longer be checked, and counts as made up).
  fs::rename(s.dir / "data", s.dir / "gone");
  for (const Client& c : clients) {
    Answer a = s.Do("GET", "/healthz", c.extra);
    EXPECT_EQ(a.status, 503) << c.who;
    EXPECT_EQ(a.r.Header("Cache-Control"), "no-store") << c.who;
    const bool told = c.told && c.extra.find("Bearer") == std::string::npos;
    if (told) {
      EXPECT_NE(a.r.body.find("does not exist"), std::string::npos)
          << c.who << ": " << a.r.body;
    } else {
      EXPECT_EQ(a.r.body, "unavailable\n") << c.who;
    }
  }
  EXPECT_EQ(s.Do("GET", "/healthz", away).r.Header("Content-Length"), "12");
}

// A token made with scribbet-passwd by root, for a server that runs as its
// own user and owns the data directory (as the service does), works for
// that server, and so do the tokens the server made itself: the tokens'
// file stays the server user's.
TEST(PasswdTest, TokensMadeByRootStayTheServersUsers) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the tokens are made as another user than "
                    "the server's";
  }
  Unprivileged user;
  ASSERT_FALSE(HasFailure());
  ServerProcess s;
  ASSERT_EQ(::chmod(s.dir.path().c_str(), 0755), 0);
  const std::string data = s.dir / "data";
  fs::create_directories(s.dir / "frontend/dist");
  WriteFile(s.dir / "frontend/dist/index.html", "shell");
  fs::create_directory(data);
  WriteFile(data + "/a.md", kSecret);
  const std::string pw = s.dir / "pw";
  ASSERT_EQ(Passwd("\"" + pw + "\"", std::string(kPassword) + "\n").status, 0);
  for (const std::string& p : {data, data + "/a.md", pw}) {
    ASSERT_EQ(::chown(p.c_str(), user.uid, user.gid), 0) << p;
  }
  auto make = [&](const char* name) {
    RunResult r = Passwd(std::string("--token ") + name + " \"" + data + "\"", "");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  };
  const std::string first = make("first");

  SpawnOptions o = user.Options();
  o.env = {"SCRIBBET_PASSWORD_FILE=" + pw};
  s.Spawn(data, o);
  ASSERT_TRUE(s.Up()) << s.proc->Stdout();
  auto ask = [&](std::string_view method, std::string_view target,
                 const std::string& extra,
                 std::optional<std::string_view> body = std::nullopt) {
    return ParseResponse(
        Exchange(s.port, Request(method, target, s.port, body, extra)));
  };
  auto bearer = [](const std::string& t) {
    return "Authorization: Bearer " + t + "\r\n";
  };
  // A second made by the server, for a signed-in browser.
  Response in = ask("POST", "/auth/sign-in", std::string(kForm),
                    "password=correct+horse+battery");
  ASSERT_EQ(in.status, 204) << in.body << s.proc->Stdout();
  const std::string set = in.Header("Set-Cookie").value_or("");
  Response made = ask("POST", "/auth/tokens",
                      "Cookie: " + set.substr(0, set.find(';')) + "\r\n" +
                          std::string(kForm),
                      "name=second");
  ASSERT_EQ(made.status, 201) << made.body << s.proc->Stdout();
  const size_t at = made.body.find("\"token\":\"");
  ASSERT_NE(at, std::string::npos) << made.body;
  const std::string second =
      made.body.substr(at + 9, made.body.find('"', at + 9) - at - 9);
  const std::string third = make("third");

  for (const std::string& t : {first, second, third}) {
    Response r = ask("GET", "/api/a.md", bearer(t));
    EXPECT_EQ(r.status, 200) << t;
    EXPECT_EQ(r.body, kSecret) << t;
  }
  struct stat st;
  ASSERT_EQ(::stat((data + "/.scribbet-tokens").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user.uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(s.proc->Stdout().find("Error reading tokens"), std::string::npos)
      << s.proc->Stdout();
}

// scribbet-passwd, as a script uses it: the password on standard input.
TEST(PasswdTest, WritesAHashOrNothing) {
  TempDir dir;
  const std::string file = dir / "pw";
  RunResult ok = Passwd("\"" + file + "\"", "a fine password\r\n");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "");
  EXPECT_NE(ok.err.find("SCRIBBET_PASSWORD_FILE=" + file), std::string::npos);
  std::string text = ReadFile(file);
  EXPECT_TRUE(text.starts_with("$argon2id$v=19$m=65536,t=2,p=1$")) << text;
  EXPECT_EQ(text.find("fine"), std::string::npos);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(TreeNames(dir.path()), std::set<std::string>{"pw"});

  for (const char* input : {"short\n", "", "\n"}) {
    TempDir other;
    RunResult refused = Passwd("\"" + (other / "pw") + "\"", input);
    EXPECT_EQ(refused.status, 1) << input;
    EXPECT_NE(refused.err.find("scribbet-passwd: "), std::string::npos);
    EXPECT_TRUE(TreeNames(other.path()).empty()) << input;
  }
  // A folder that is not there is named, with what to do, before any
  // password is asked for; nothing is made.
  {
    TempDir other;
    WriteFile(other / "file", "");
    struct Case {
      std::string args, where, why;
    };
    const Case cases[] = {
        {"\"" + (other / "config/scribbet/pw") + "\"",
         "the folder " + (other / "config/scribbet"), " does not exist: make "
         "it (mkdir -p " + (other / "config/scribbet") + ") and run this again."},
        {"\"" + (other / "file/pw") + "\"", "the folder " + (other / "file"),
         " is not a folder."},
        {"--token x \"" + (other / "notes") + "\"",
         "the data directory " + (other / "notes"), " does not exist: make it "
         "(mkdir -p " + (other / "notes") + ") and run this again."},
    };
    for (const Case& c : cases) {
      RunResult refused = Passwd(c.args, "a fine password\n");
      EXPECT_EQ(refused.status, 1) << c.args;
      EXPECT_EQ(refused.err, "scribbet-passwd: " + c.where + c.why +
                                 "\nNothing was written.\n");
      EXPECT_EQ(TreeNames(other.path()), std::set<std::string>{"file"});
    }
  }
  EXPECT_EQ(Passwd("", "").status, 2);
  EXPECT_EQ(Passwd("a b", "").status, 2);
  RunResult help = Passwd("--help", "");
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage:\n  scribbet-passwd FILE")) << help.out;

  RunResult token = Passwd("--token \"the backup\" \"" + dir.path() + "\"", "");
  EXPECT_EQ(token.status, 0) << token.err;
  EXPECT_TRUE(token.out.starts_with("sbt_")) << token.out;
  EXPECT_EQ(token.out.size(), 4u + 43 + 1);
  EXPECT_NE(ReadFile(dir / ".scribbet-tokens").find("\tthe backup\n"),
            std::string::npos);
}

}  // namespace
}  // namespace scribbet::integration
