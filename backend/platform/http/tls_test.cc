// The engine over TLS, on real loopback sockets, with certificates made in
// the test: answers as over plain TCP (files and snapshots too, which TLS
// must encrypt), versions before 1.2 refused, the certificate read again
// without dropping a connection, and plain HTTP on the port redirected.

#include "backend/platform/http/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <string>

#include "backend/platform/http/engine_test_support.h"
#include "backend/testing/tls_client.h"

namespace scribbet::http::testing {
namespace {

using integration::MakeCertificate;
using integration::TlsConn;

class TlsTest : public EngineTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(MakeCertificate(cert_, key_, "one.test"));
    base::Result<std::shared_ptr<TlsConfig>> c = TlsConfig::Load(cert_, key_);
    ASSERT_TRUE(c.Ok()) << c.Err().Message();
    config_ = *c;
    Options o;
    o.tls = config_;
    Start(o);
  }
  // One request on c, its answer parsed.
  Response Ask(TlsConn& c, const std::string& request) {
    EXPECT_TRUE(c.Send(request));
    return ParseResponse(c.ReadResponse(10s));
  }

  integration::TempDir dir_;
  std::string cert_ = dir_ / "cert.pem";
  std::string key_ = dir_ / "key.pem";
  std::shared_ptr<TlsConfig> config_;
};

TEST_F(TlsTest, AnswersAsOverPlainTcp) {
  std::string content;
  for (int i = 0; i < 300000; ++i)
    content.push_back(static_cast<char>('a' + i % 26));
  const std::string file = dir_ / "data.bin";
  integration::WriteFile(file, content);

  TlsConn c(port());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c.Version(), "TLSv1.3");
  EXPECT_EQ(c.PeerName(), "one.test");
  Response r = Ask(c, "GET /tls HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.body, "tls=1");
  EXPECT_EQ(r.Header("Strict-Transport-Security"), "max-age=31536000");
  // On the same connection: chunked, a body, a file and a snapshot.
  EXPECT_EQ(Ask(c, "GET /size/3000 HTTP/1.1\r\nHost: x\r\n\r\n").body,
            std::string(3000, 'x'));
  EXPECT_EQ(Ask(c, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                   "\r\nhello")
                .body,
            "len=5 body=hello");
  for (const std::string& q :
       {"/file?" + file + ",0,300000,300000", "/file?" + file + ",0,300000",
        "/snapshot?" + file + ",1,0", "/snapshot?" + file + ",0,0"}) {
    SCOPED_TRACE(q);
    Response f = Ask(c, "GET " + q + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(f.status, 200);
    EXPECT_TRUE(f.body == content) << f.body.size();
  }
  EXPECT_EQ(Ask(c, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
}

TEST_F(TlsTest, VersionsBeforeTls12AreRefused) {
  EXPECT_FALSE(TlsConn(port(), TLS1_1_VERSION).ok());
  EXPECT_FALSE(TlsConn(port(), TLS1_VERSION).ok());
  TlsConn tls12(port(), TLS1_2_VERSION);
  ASSERT_TRUE(tls12.ok());
  EXPECT_EQ(tls12.Version(), "TLSv1.2");
  EXPECT_EQ(Ask(tls12, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
}

TEST_F(TlsTest, AReloadKeepsOpenConnections) {
  TlsConn before(port());
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before.PeerName(), "one.test");
  ASSERT_TRUE(MakeCertificate(cert_, key_, "two.test"));
  ASSERT_FALSE(config_->Reload());
  // The open connection goes on with what it began with.
  EXPECT_EQ(Ask(before, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
  TlsConn after(port());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after.PeerName(), "two.test");
  // Files that do not load change nothing.
  std::ofstream(cert_) << "not a certificate\n";
  base::Error bad = config_->Reload();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message().rfind("tls: certificate " + cert_ + ": ", 0), 0u)
      << bad.Message();
  TlsConn still(port());
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(still.PeerName(), "two.test");
  EXPECT_EQ(Ask(before, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
}

TEST_F(TlsTest, PlainHttpIsSentToHttps) {
  struct Case {
    std::string request;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"GET /a/b?x=1 HTTP/1.1\r\nHost: notes.test:8443\r\n\r\n", 301,
       "https://notes.test:8443/a/b?x=1"},
      {"HEAD / HTTP/1.1\r\nHost: notes.test\r\n\r\n", 301, "https://notes.test/"},
      // Another method keeps itself and its body through the redirect.
      {"PUT /api/a.md HTTP/1.1\r\nHost: notes.test\r\nContent-Length: 3\r\n"
       "\r\nabc",
       308, "https://notes.test/api/a.md"},
      {"GET http://h.test/p%20q?r HTTP/1.1\r\nHost: h.test\r\n\r\n", 301,
       "https://h.test/p%20q?r"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    Conn c(port());
    ASSERT_TRUE(c.Send(tc.request));
    Response r = ParseResponse(c.ReadAll(10s));
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.Header("Location"), tc.location);
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_FALSE(r.Header("Strict-Transport-Security"));
    EXPECT_EQ(r.body, "");
  }
  // A bad head gets the engine's own 400 as always.
  Conn bad(port());
  ASSERT_TRUE(bad.Send("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(ParseResponse(bad.ReadAll(10s)).status, 400);
}

TEST_F(TlsTest, ClientsGoneMidHandshakeRaiseNoSignal) {
  // Each closes at once, unread, while the server still sends the end of
  // its handshake: a send to a closed socket must not raise SIGPIPE, which
  // would end this test binary.
  for (int i = 0; i < 20; ++i) {
    TlsConn c(port());
    ASSERT_TRUE(c.ok());
  }
  for (int i = 0; i < 20; ++i) {
    Conn raw(port());
    ASSERT_TRUE(raw.Send(std::string("\x16\x03\x01\x00\x05hello", 10)));
    linger l{1, 0};
    ::setsockopt(raw.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  TlsConn after(port());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(Ask(after, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n").body, "hello");
}

TEST(TlsConfigTest, LoadFailuresNameTheFile) {
  integration::TempDir dir;
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  const std::string otherCert = dir / "other.pem", otherKey = dir / "other.key";
  ASSERT_TRUE(MakeCertificate(cert, key, "a.test"));
  ASSERT_TRUE(MakeCertificate(otherCert, otherKey, "b.test"));
  struct Case {
    std::string cert, key, message;
  };
  const Case cases[] = {
      {dir / "missing.pem", key,
       "tls: certificate " + dir / "missing.pem" + ": no such file or directory"},
      {cert, dir / "missing.key",
       "tls: key " + dir / "missing.key" + ": no such file or directory"},
      {cert, otherKey,
       "tls: the key " + otherKey + " does not match the certificate " + cert},
  };
  for (const Case& tc : cases) {
    base::Result<std::shared_ptr<TlsConfig>> c = TlsConfig::Load(tc.cert, tc.key);
    ASSERT_FALSE(c.Ok());
    EXPECT_EQ(c.Err().Message(), tc.message);
  }
  EXPECT_TRUE(TlsConfig::Load(cert, key).Ok());
}

}  // namespace
}  // namespace scribbet::http::testing
