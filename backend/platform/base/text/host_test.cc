/*
 * Table-driven tests of host parsing, port conversion and the choice between a target's authority
 * and the Host field. Each table lists inputs with the expected result, and a loop runs them
 * through the function under test. Parsing and port range are tested apart, because a port of
 * digits too large to be a real port still parses.
 */
#include "backend/platform/base/text/host.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace scribbet::base::text {
namespace {

using Kind = HostPort::Kind;

TEST(ParseHostPortTest, Table) {
  // When ok is false the loop reads neither kind, host nor port, so those columns are mere fillers
  // in the refused rows.
  struct Case {
    const char* value;
    bool ok;
    Kind kind;
    const char* host;
    std::optional<const char*> port;  // none: no ":" at all
  };
  const Case cases[] = {
      {"localhost", true, Kind::kRegName, "localhost", {}},
      {"LocalHost:8080", true, Kind::kRegName, "LocalHost", "8080"},
      {"host:", true, Kind::kRegName, "host", ""},
      {"host:0080", true, Kind::kRegName, "host", "0080"},
      {"host:99999999", true, Kind::kRegName, "host", "99999999"},
      {"notes.example.", true, Kind::kRegName, "notes.example.", {}},
      {"a%2eb", true, Kind::kRegName, "a%2eb", {}},
      {"a!$&'()*+,;=b", true, Kind::kRegName, "a!$&'()*+,;=b", {}},
      {"127.0.0.1", true, Kind::kIPv4, "127.0.0.1", {}},
      {"127.0.0.1:8080", true, Kind::kIPv4, "127.0.0.1", "8080"},
      // Only the dotted quad of four decimal octets is an address.
      {"1.2.3.4.5", true, Kind::kRegName, "1.2.3.4.5", {}},
      {"256.0.0.1", true, Kind::kRegName, "256.0.0.1", {}},
      {"127.1", true, Kind::kRegName, "127.1", {}},
      {"10.1.2.3.", true, Kind::kRegName, "10.1.2.3.", {}},
      {"[::1]", true, Kind::kIPv6, "::1", {}},
      {"[::1]:8080", true, Kind::kIPv6, "::1", "8080"},
      {"[v1.x]", true, Kind::kIPvFuture, "v1.x", {}},
      {"[v1f.a:b]:1", true, Kind::kIPvFuture, "v1f.a:b", "1"},
      {"", false, Kind::kRegName, "", {}},
      {":80", false, Kind::kRegName, "", {}},
      {"a:b", false, Kind::kRegName, "", {}},
      {"a:1:2", false, Kind::kRegName, "", {}},
      {"a b", false, Kind::kRegName, "", {}},
      {" a", false, Kind::kRegName, "", {}},
      {"a/b", false, Kind::kRegName, "", {}},
      {"a%2", false, Kind::kRegName, "", {}},
      {"a%zz", false, Kind::kRegName, "", {}},
      {"user@host", false, Kind::kRegName, "", {}},
      {"::1", false, Kind::kRegName, "", {}},
      {"[::1", false, Kind::kRegName, "", {}},
      {"[::1]x", false, Kind::kRegName, "", {}},
      {"[::1]:x", false, Kind::kRegName, "", {}},
      {"[]", false, Kind::kRegName, "", {}},
      {"[fe80::1%25eth0]", false, Kind::kRegName, "", {}},
      {"[v.x]", false, Kind::kRegName, "", {}},
      {"[v1.]", false, Kind::kRegName, "", {}},
      {"[127.0.0.1]", false, Kind::kRegName, "", {}},
  };
  for (const Case& c : cases) {
    // Names the input in any failure below, since all rows share the same assertions.
    SCOPED_TRACE(std::string("\"") + c.value + "\"");
    std::optional<HostPort> hp = ParseHostPort(c.value);
    // ASSERT rather than EXPECT: a mismatch ends the test before an empty hp could be
    // dereferenced.
    ASSERT_EQ(hp.has_value(), c.ok);
    if (!hp) continue;
    EXPECT_EQ(hp->kind, c.kind);
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->hasPort, c.port.has_value());
    // An absent port and the empty one of "host:" both compare as "" here; the hasPort check above
    // tells them apart.
    EXPECT_EQ(hp->port, c.port.value_or(""));
  }
}

TEST(PortNumberTest, Table) {
  EXPECT_EQ(PortNumber("80"), 80);
  EXPECT_EQ(PortNumber("0080"), 80);
  EXPECT_EQ(PortNumber("65535"), 65535);
  // Length alone does not refuse a port: leading zeros keep the running value at 0.
  EXPECT_EQ(PortNumber("000000000000065535"), 65535);
  EXPECT_EQ(PortNumber("65536"), std::nullopt);
  // Refused at the fifth digit, when the value reaches 99999, long before 32 bits could wrap.
  EXPECT_EQ(PortNumber("99999999999999999999"), std::nullopt);
  EXPECT_EQ(PortNumber(""), std::nullopt);
  EXPECT_EQ(PortNumber("8x"), std::nullopt);
}

// The one rule of which host counts: an absolute-form target's, else Host.
TEST(RequestHostTest, TheTargetsAuthorityBeforeTheHostField) {
  struct Case {
    const char* target;
    // {} is a request without a Host field, "" one whose field is empty; both give empty text when
    // there is no target authority.
    std::optional<const char*> hostField;
    const char* want;
  };
  const Case cases[] = {
      {"", "notes.lan:8080", "notes.lan:8080"},
      {"", "", ""},
      {"", {}, ""},
      {"127.0.0.1:8080", "evil.example", "127.0.0.1:8080"},
      {"127.0.0.1:8080", {}, "127.0.0.1:8080"},
      {"evil.example", "127.0.0.1:8080", "evil.example"},
  };
  for (const Case& c : cases) {
    // Converted by hand so that an absent field stays absent and no string_view is built from a
    // missing pointer.
    std::optional<std::string_view> field;
    if (c.hostField) field = *c.hostField;
    EXPECT_EQ(RequestHost(c.target, field), c.want)
        << c.target << " / " << c.hostField.value_or("(none)");
  }
}

}  // namespace
}  // namespace scribbet::base::text
