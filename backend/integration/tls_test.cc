// The binary over TLS, set up from the environment with a certificate made
// in the test: the document API and the front end over TLS with HSTS,
// versions before TLS 1.2 refused, plain HTTP sent to https, SIGHUP reading
// the files again without dropping a connection, and settings that do not
// work ending the start with a reason.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "backend/testing/support.h"
#include "backend/testing/tls_client.h"

namespace scribbet::integration {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct TlsServer : ServerProcess {
  std::string cert = dir / "cert.pem";
  std::string key = dir / "key.pem";

  TlsServer() {
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "frontend/dist");
    WriteFile(dir / "frontend/dist/index.html", "<p>index</p>\n");
    WriteFile(Data("a.md"), "# a note\n");
  }
  void Start(std::vector<std::string> env) {
    SpawnOptions o;
    o.env = std::move(env);
    Spawn(dir / "data", o);
  }
  // Until a TLS handshake succeeds, or the process ends.
  bool TlsUp() {
    for (auto end = Clock::now() + 10s; Clock::now() < end;) {
      if (!Alive()) return false;
      if (TlsConn(port).ok()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::vector<std::string> Env() const {
    return {"SCRIBBET_TLS_CERT=" + cert, "SCRIBBET_TLS_KEY=" + key};
  }
};

Response Ask(TlsConn& c, const std::string& request) {
  EXPECT_TRUE(c.Send(request));
  return ParseResponse(c.ReadResponse(10s));
}

TEST(TlsServerTest, ServesOverTlsAndReloadsOnHangup) {
  TlsServer s;
  ASSERT_TRUE(MakeCertificate(s.cert, s.key, "one.test"));
  s.Start(s.Env());
  ASSERT_TRUE(s.TlsUp()) << s.proc->Stdout() << s.proc->Stderr();

  TlsConn open(s.port);
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open.PeerName(), "one.test");
  Response doc = Ask(open, "GET /api/a.md HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body, "# a note\n");
  EXPECT_EQ(doc.Header("Strict-Transport-Security"), "max-age=31536000");
  Response page = Ask(open, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(page.body, "<p>index</p>\n");
  EXPECT_EQ(page.Header("Strict-Transport-Security"), "max-age=31536000");

  EXPECT_FALSE(TlsConn(s.port, TLS1_1_VERSION).ok());

  // Plain HTTP on the same port: the same URL over https.
  Conn plain(s.port);
  ASSERT_TRUE(plain.Send("GET /api/a.md?v=1 HTTP/1.1\r\nHost: localhost:" +
                         std::to_string(s.port) + "\r\n\r\n"));
  Response moved = ParseResponse(plain.ReadAll(10s));
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"),
            "https://localhost:" + std::to_string(s.port) + "/api/a.md?v=1");

  // A new certificate in the same files, and SIGHUP: new connections get
  // it, the open one goes on.
  ASSERT_TRUE(MakeCertificate(s.cert, s.key, "two.test"));
  s.proc->Signal(SIGHUP);
  ASSERT_TRUE(s.proc->WaitForStdout("TLS certificate reloaded"));
  // (Each new connection asks something: one that has made no request
  // keeps a shutdown waiting until it is 5 seconds old.)
  {
    TlsConn fresh(s.port);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh.PeerName(), "two.test");
    EXPECT_EQ(Ask(fresh, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n").status,
              200);
  }
  EXPECT_EQ(Ask(open, "GET /api/a.md HTTP/1.1\r\nHost: localhost\r\n\r\n").body,
            "# a note\n");

  // Files that do not load are said so, and nothing changes.
  std::ofstream(s.cert) << "not a certificate\n";
  s.proc->Signal(SIGHUP);
  ASSERT_TRUE(s.proc->WaitForStdout("TLS certificate not reloaded: tls: "
                                    "certificate " + s.cert + ": "));
  {
    TlsConn still(s.port);
    ASSERT_TRUE(still.ok());
    EXPECT_EQ(still.PeerName(), "two.test");
    EXPECT_EQ(Ask(still, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n").status,
              200);
  }
  EXPECT_EQ(Ask(open, "GET /api/a.md HTTP/1.1\r\nHost: localhost\r\n\r\n").body,
            "# a note\n");
  // The open connection waits idle, and the shutdown closes it at once.
  EXPECT_EQ(s.Stop(), 0);
  EXPECT_NE(s.proc->Stdout().find("Server stopped"), std::string::npos);
}

// Signed in over TLS, the session cookie is Secure.
TEST(TlsServerTest, TheSessionCookieIsSecureOverTls) {
  TlsServer s;
  ASSERT_TRUE(MakeCertificate(s.cert, s.key, "one.test"));
  TempDir tmp;
  WriteFile(tmp / "in", "correct horse battery\n");
  SpawnOptions passwd;
  passwd.program = "/bin/sh";
  RunResult made = RunBinary(
      {"-c", "\"$0\" \"$1\" < \"$2\"",
       (fs::path(BinaryPath()).parent_path() / "scribbet-passwd").string(),
       s.dir / "pw", tmp / "in"},
      passwd, 30s);
  ASSERT_EQ(made.status, 0) << made.err;
  std::vector<std::string> env = s.Env();
  env.push_back("SCRIBBET_PASSWORD_FILE=" + s.dir / "pw");
  s.Start(env);
  ASSERT_TRUE(s.TlsUp()) << s.proc->Stdout() << s.proc->Stderr();
  TlsConn c(s.port);
  ASSERT_TRUE(c.ok());
  const std::string form = "password=correct+horse+battery";
  Response in = Ask(c, "POST /auth/sign-in HTTP/1.1\r\nHost: localhost\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\n"
                       "Content-Length: " + std::to_string(form.size()) +
                       "\r\n\r\n" + form);
  EXPECT_EQ(in.status, 204);
  std::optional<std::string> cookie = in.Header("Set-Cookie");
  ASSERT_TRUE(cookie);
  EXPECT_NE(cookie->find("; Secure"), std::string::npos) << *cookie;
  EXPECT_EQ(s.Stop(), 0);
}

TEST(TlsServerTest, SettingsThatDoNotWorkEndTheStart) {
  TlsServer s;
  ASSERT_TRUE(MakeCertificate(s.cert, s.key, "one.test"));
  struct Case {
    std::vector<std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {{"SCRIBBET_TLS_CERT=" + s.cert},
       "Server failed: tls: SCRIBBET_TLS_CERT and SCRIBBET_TLS_KEY go together"},
      {{"SCRIBBET_TLS_CERT=" + s.cert, "SCRIBBET_TLS_KEY=" + s.dir / "nope.pem"},
       "Server failed: tls: key " + s.dir / "nope.pem" +
           ": no such file or directory"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.line);
    SpawnOptions o;
    o.env = tc.env;
    RunResult r = RunBinary({"--port", "0", "--data-dir", s.dir / "data"}, o);
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> lines = LogMessages(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), tc.line), lines.end())
        << r.out;
  }
}

}  // namespace
}  // namespace scribbet::integration
