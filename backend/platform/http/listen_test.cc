// Opening the listening socket: the address forms it takes and the texts of
// its failures.

#include "backend/platform/http/listen.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <string>

#include "backend/platform/http/engine_test_support.h"

namespace scribbet::http::testing {
namespace {

TEST(ListenTest, FailureTexts) {
  Events events;
  // A port in use.
  TestServer first("127.0.0.1:0", events, Options{.threads = 1});
  // An error tests true when set, so false means listening began. The server lives to the end of
  // the test, which keeps its port taken while the table runs.
  ASSERT_FALSE(first.Listen());
  std::string taken = "127.0.0.1:" + Num(first.Port());

  struct Case {
    std::string addr;
    std::string want;
  };
  const Case cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"::1:8080", "listen tcp: address ::1:8080: too many colons in address"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"192.0.2.1:8080",
       "listen tcp 192.0.2.1:8080: bind: cannot assign requested address"},
  };
  for (const Case& tc : cases) {
    TestServer s(tc.addr, events);
    // No Listen call comes first, so Serve itself must hand back the failure to open the socket.
    EXPECT_EQ(s.Serve().Message(), tc.want) << tc.addr;
  }
}

TEST(ListenTest, AddressForms) {
  Events events;
  // localhost is a name, found in the hosts file.
  for (std::string host : {"", "[::1]", "localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    // Port 0 lets the system pick a free port; the empty host gives ":0".
    TestServer s(host + ":0", events, Options{.threads = 1});
    ASSERT_FALSE(s.Listen());
    ASSERT_NE(s.Port(), 0);
    s.ServeInBackground();
    // Brackets belong to the host:port form only, so the client gets the bare address. The empty
    // host and localhost are both reached over IPv4.
    const char* connectTo = host == "[::1]" ? "::1" : "127.0.0.1";
    Conn c(s.Port(), connectTo);
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(ParseResponse(c.ReadResponse()).body, "hello");
    EXPECT_FALSE(s.Shutdown(5s));
    EXPECT_TRUE(IsServerClosed(s.Stop()));
  }
}

// Calls the error builder directly, so no resolver is involved. The errno value matters only with
// EAI_SYSTEM, where EACCES must decide both the text and the kind.
TEST(ListenTest, LookupFailures) {
  const struct {
    int rc, err;
    std::string want;
    base::ErrorKind kind;
  } cases[] = {
      {EAI_NONAME, 0, "listen tcp: lookup nosuch.example: no such host",
       base::ErrorKind::kNotFound},
      {EAI_FAIL, 0, "listen tcp: lookup nosuch.example: no such host",
       base::ErrorKind::kNotFound},
      {EAI_AGAIN, 0,
       "listen tcp: lookup nosuch.example: temporary failure in name "
       "resolution",
       base::ErrorKind::kOther},
      {EAI_SYSTEM, EACCES,
       "listen tcp: lookup nosuch.example: permission denied",
       base::ErrorKind::kPermission},
  };
  for (const auto& c : cases) {
    base::Error err = internal::LookupError("nosuch.example", c.rc, c.err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(err.Is(c.kind)) << c.want;
  }
}

// The last colon decides: "::1:80" leaves "::1", whose colons lack brackets, while in "[::1]80"
// that colon lies inside the brackets, so no port follows. The port itself is not judged here:
// "http" and an empty one pass.
TEST(ListenTest, SplitHostPort) {
  const struct {
    std::string in;
    bool ok;
    std::string host, port, why;
  } cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1", "80", ""},
      {":80", true, "", "80", ""},
      {"[::1]:80", true, "::1", "80", ""},
      {"[fe80::1%eth0]:http", true, "fe80::1%eth0", "http", ""},
      {"host:", true, "host", "", ""},
      {"host", false, "", "", "missing port in address"},
      {"::1:80", false, "", "", "too many colons in address"},
      {"[::1]", false, "", "", "missing port in address"},
      {"[::1]80", false, "", "", "missing port in address"},
      {"[::1]::80", false, "", "", "too many colons in address"},
      {"[::1:80", false, "", "", "missing ']' in address"},
      {"a[b:80", false, "", "", "unexpected '[' in address"},
      {"a]b:80", false, "", "", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    std::string host, port, why;
    EXPECT_EQ(internal::SplitHostPort(c.in, host, port, why), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.in;
      EXPECT_EQ(port, c.port) << c.in;
    } else {
      EXPECT_EQ(why, c.why) << c.in;
    }
  }
}

}  // namespace
}  // namespace scribbet::http::testing
