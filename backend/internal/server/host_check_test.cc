/*
 * Checks the host rules in three layers: parsing alone, the allow list fed with parsed values, and
 * the whole check in front of a stub handler. The first two are tables of inputs and expected
 * results. The third uses a fixture whose Serve builds a request by hand, runs the coroutine to
 * its end and reports the recorded answer and whether the stub ran. The log goes to a real file in
 * a temporary directory, so the tests can also compare the warnings written.
 */
#include "backend/internal/server/host_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "backend/platform/http/recorder.h"
#include "backend/testing/support.h"

namespace scribbet::server {
namespace {

using Kind = HostName::Kind;

// Rows that are not names expect an empty name, so the loop also proves that no partial text is
// left behind on a refusal.
TEST(HostNameTest, Parses) {
  struct Case {
    const char* value;
    Kind kind;
    const char* name;
  };
  const Case cases[] = {
      {"", Kind::kNone, ""},
      {"  ", Kind::kNone, ""},
      {"127.0.0.1", Kind::kAddress, ""},
      {"127.0.0.1:8080", Kind::kAddress, ""},
      {"10.1.2.3.", Kind::kAddress, ""},
      {"[::1]", Kind::kAddress, ""},
      {"[::1]:8080", Kind::kAddress, ""},
      {"[fe80::1%25eth0]:1", Kind::kInvalid, ""},  // zone ids are not sent
      {"[::1", Kind::kInvalid, ""},
      {"[::1]x", Kind::kInvalid, ""},
      {"[v1.x]", Kind::kInvalid, ""},
      {"::1", Kind::kInvalid, ""},
      {"LocalHost:8080", Kind::kName, "localhost"},
      {" Attacker.Example.:80 ", Kind::kName, "attacker.example"},
      {"host:", Kind::kName, "host"},
      {"127.1", Kind::kName, "127.1"},  // only the dotted quad is an address
      {"256.0.0.1", Kind::kName, "256.0.0.1"},
      {"a:b", Kind::kInvalid, ""},
      {"a:1:2", Kind::kInvalid, ""},
      {":80", Kind::kInvalid, ""},
      {".", Kind::kInvalid, ""},
      {".a", Kind::kInvalid, ""},
      {"a..b", Kind::kInvalid, ""},
      {"a b", Kind::kInvalid, ""},
      {"a/b", Kind::kInvalid, ""},
      {"a%2eb", Kind::kInvalid, ""},
      {"user@host", Kind::kInvalid, ""},
  };
  for (const Case& c : cases) {
    HostName h = ParseHostName(c.value);
    // The input is printed in quotes so that a failing row with blanks or no text can be told
    // apart.
    EXPECT_EQ(h.kind, c.kind) << '"' << c.value << '"';
    EXPECT_EQ(h.name, c.name) << '"' << c.value << '"';
  }
}

// Entries and hosts both go through ParseHostName, so the rows mix case, ports and trailing dots
// on either side.
TEST(HostAllowListTest, AllowsAddressesLocalNamesAndConfiguredOnes) {
  // This leaves four names, notes.lan, box.example.com, team.example and x.test, and one domain,
  // corp.example. The empty entry, "bad name" and ".:1" are dropped; the last loses its dot and
  // then has no host before the colon.
  HostAllowList list("Notes.Lan", "box.example.com.",
                     " team.example , .corp.example,,bad name,.:1, x.test:9");
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"", true},
      {"127.0.0.1:8080", true},
      {"192.168.1.20", true},
      {"[::1]:8080", true},
      {"localhost", true},
      {"LOCALHOST.", true},
      {"foo.localhost:8080", true},
      {"a.b.localhost", true},
      {"notlocalhost", true},  // one label: no dot
      {"mybox", true},
      {"notes.lan:8080", true},   // the bind host
      {"box.example.com", true},  // the machine's name
      {"team.example", true},     // the variable's names
      {"x.test", true},           // an entry's port is ignored
      {"corp.example", true},     // and its domains
      {"wiki.corp.example", true},
      {"a.b.corp.example", true},
      {"evilcorp.example", false},  // not under the domain
      {"sub.team.example", false},  // a name is not a domain
      {"attacker.example:8080", false},
      {"localhost.attacker.example", false},
      {"example.com", false},
      {"127.1", false},
      {"a b", false},
      {"[v1.x]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.Allows(ParseHostName(c.host)), c.allowed) << c.host;
  }
  // Without configured names, only the built-in rules hold.
  HostAllowList bare("127.0.0.1", "", "");
  // The same name that passed above through the bind host is refused here, while the single label
  // "notes" needs no entry.
  EXPECT_FALSE(bare.Allows(ParseHostName("notes.lan")));
  EXPECT_TRUE(bare.Allows(ParseHostName("notes")));
}

// The check in front of a handler, with the recorder.
class HostCheckTest : public testing::Test {
 protected:
  // The order matters: the logger needs the open descriptor, and the check keeps a reference to
  // the logger. The bind address adds no name, so allowed.example is the only listed one.
  void SetUp() override {
    logFd_ = ::open((dir_ / "log").c_str(),
                    O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(logFd_, 0);
    log_.emplace(logFd_);
    check_.emplace(HostAllowList("127.0.0.1", "", "allowed.example"), next_,
                   *log_);
  }
  void TearDown() override {
    // The logger goes first, while its descriptor is still open.
    log_.reset();
    ::close(logFd_);
  }

  // What one request led to: the recorded answer, and whether the stub handler behind the check
  // ran.
  struct Sent {
    http::ResponseRecorder w;
    bool reached = false;
  };
  Sent Serve(std::string method, std::string target, const char* host,
             std::string body = "") {
    // Cleared for each request, since one test sends several through the same fixture.
    reached_ = false;
    http::StringBody b(std::move(body));
    http::Request r;
    r.method = std::move(method);
    if (target.starts_with("http://")) {
      r.scheme = "http";
      size_t slash = target.find('/', 7);
      r.host = target.substr(7, slash - 7);
      target = target.substr(slash);
    }
    r.path = target;
    if (host != nullptr) r.headers.Add("Host", host);
    // The body is a local that the request only points to; it lives until RunSync has returned.
    r.body = &b;
    Sent out;
    // Runs the coroutine to completion, so reached_ is final when it is copied below.
    http::RunSync(check_->ServeHTTP(out.w, r));
    out.reached = reached_;
    return out;
  }
  std::vector<std::string> Log() {
    return integration::LogMessages(integration::ReadFile(dir_ / "log"));
  }

  integration::TempDir dir_;
  int logFd_ = -1;
  std::optional<logger::Logger> log_;
  bool reached_ = false;
  // The stub sets no status, so a request that gets through is recorded as 200. It is declared
  // before check_, which refers to it and is therefore destroyed first.
  http::HandlerFunc next_{
      [this](http::ResponseWriter& w, http::Request&) -> http::Awaitable<> {
        reached_ = true;
        co_await w.Write("served");
      }};
  std::optional<HostCheck> check_;
};

// Covers a method with a body and two without: the six bytes of "stolen" make the check close the
// connection, while the empty bodies leave that header unset.
TEST_F(HostCheckTest, RefusesUnknownNamesBeforeAnyHandlerRuns) {
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    Sent s = Serve(method, "/api/a.md", "Attacker.Example:8080",
                   method == std::string("PUT") ? "stolen" : "");
    EXPECT_FALSE(s.reached) << method;
    EXPECT_EQ(s.w.code, 403);
    EXPECT_EQ(s.w.headers.Get("Content-Type").value_or(""),
              "text/plain; charset=utf-8");
    EXPECT_EQ(s.w.headers.Get("X-Content-Type-Options").value_or(""),
              "nosniff");
    // The body tells what to set.
    EXPECT_NE(s.w.body.find("SCRIBBET_ALLOWED_HOSTS=attacker.example"),
              std::string::npos)
        << s.w.body;
    EXPECT_TRUE(s.w.body.ends_with("\n"));
    // An unread body must not be taken for the next request.
    EXPECT_EQ(s.w.headers.Get("Connection").value_or(""),
              method == std::string("PUT") ? "close" : "");
  }
  // One line for each of the three methods, with the name in lower case and without its port.
  EXPECT_EQ(Log(), std::vector<std::string>(
                       3, "Request refused for host: attacker.example"));
}

// Every row is a GET with an empty body, so only the target and the Host header decide the
// outcome.
TEST_F(HostCheckTest, JudgesTheHostTheRequestIsFor) {
  struct Case {
    std::string target;
    const char* host;  // the Host header, or none
    bool reached;
  };
  const Case cases[] = {
      {"/", "localhost:8080", true},
      {"/", "allowed.example", true},
      {"/", nullptr, true},  // HTTP/1.0 without Host
      {"/", "evil.example", false},
      // An absolute-form target names the host; Host is ignored.
      {"http://evil.example/", "localhost", false},
      {"http://127.0.0.1:8080/", "evil.example", true},
      // The router only redirects a path that is not canonical.
      {"/api//a.md", "evil.example", true},
      {"http://evil.example/a//b", "x", true},
      {"/a/b", "a b", false},
  };
  for (const Case& c : cases) {
    Sent s = Serve("GET", c.target, c.host);
    EXPECT_EQ(s.reached, c.reached)
        << c.target << " " << (c.host ? c.host : "");
    EXPECT_EQ(s.w.code, c.reached ? 200 : 403) << c.target;
  }
  // Exactly the three refused rows, in table order; requests that pass, including those with a
  // path that is not canonical, log nothing.
  EXPECT_EQ(Log(),
            (std::vector<std::string>{"Request refused for host: evil.example",
                                      "Request refused for host: evil.example",
                                      "Request refused for host: a b"}));
}

}  // namespace
}  // namespace scribbet::server
