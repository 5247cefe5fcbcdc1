/*
 * Checks the parsing of addresses and networks, and the choice of a request's client, mostly
 * through tables of literal cases. The expectations print the text or name of their row, so a
 * failing row can be told from its neighbours. ResolveClient's table runs against a single trusted
 * set, so the peer's address alone decides whether a row's headers are believed.
 */
#include "backend/internal/auth/client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace scribbet::auth {
namespace {

TEST(AddressSetTest, ParsesAddressesAndNetworks) {
  // Mixes a comma with a blank, a blank alone and a tab, since Parse takes any of them between
  // entries.
  auto set = AddressSet::Parse("127.0.0.1, 10.0.0.0/8 ::1\tfd00::/8");
  ASSERT_TRUE(set.Ok()) << set.Err().Message();
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},    {"127.0.0.2", false}, {"10.200.3.4", true},
      {"11.0.0.1", false},    {"::1", true},        {"fd12::9", true},
      {"fe80::1", false},     {"::ffff:10.1.1.1", true},
  };
  for (auto [text, in] : cases) {
    auto a = ParseAddress(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(set->Contains(*a), in) << text;
  }
  // Covers a prefix one above the bound of each family (33 and 129), a host name, a slash with
  // nothing after it, and a prefix that is not a number.
  for (const char* bad : {"10.0.0.0/33", "a.example", "10.0.0.0/", "::1/129",
                          "1.2.3.4/x"}) {
    EXPECT_FALSE(AddressSet::Parse(bad).Ok()) << bad;
  }
  // Empty text is a valid list that trusts no one, not an error.
  EXPECT_TRUE(AddressSet::Parse("").Ok());
  EXPECT_TRUE(AddressSet::Parse("")->Empty());
}

TEST(ParseAddressTest, WithAndWithoutPorts) {
  EXPECT_EQ(ParseAddress("192.0.2.7:8080")->to_string(), "192.0.2.7");
  EXPECT_EQ(ParseAddress("[::1]:443")->to_string(), "::1");
  EXPECT_EQ(ParseAddress("[::ffff:127.0.0.1]:1")->to_string(), "127.0.0.1");
  EXPECT_EQ(ParseAddress("2001:db8::1")->to_string(), "2001:db8::1");
  EXPECT_FALSE(ParseAddress("unknown"));
  EXPECT_FALSE(ParseAddress("[::1"));
  EXPECT_TRUE(IsLoopback(*ParseAddress("127.8.9.10")));
  EXPECT_TRUE(IsLoopback(*ParseAddress("::1")));
  EXPECT_FALSE(IsLoopback(*ParseAddress("10.0.0.1")));
  EXPECT_FALSE(IsLoopback(*ParseAddress("::")));
  // The quick test agrees with the parse on what the engine writes.
  for (const char* peer : {"127.0.0.1:80", "127.255.0.9:1", "[::1]:443",
                           "10.0.0.1:80", "[::2]:1", "[fe80::1]:1", "unknown",
                           "1.127.0.0:1"}) {
    EXPECT_EQ(IsLoopbackPeer(peer), IsLoopback(ParseAddress(peer).value_or(
                                        boost::asio::ip::address_v4::any())))
        << peer;
  }
}

TEST(ResolveClientTest, Table) {
  struct Case {
    const char* name;
    const char* peer;
    std::vector<std::pair<const char*, const char*>> headers;
    const char* address;
    bool viaProxy, local, https;
    std::optional<std::string> host;
  };
  const AddressSet trusted = *AddressSet::Parse("127.0.0.1,10.0.0.0/8");
  const Case cases[] = {
      {"loopback peer", "127.0.0.5:1", {}, "127.0.0.5", false, true, false, {}},
      {"other peer", "192.0.2.1:1", {}, "192.0.2.1", false, false, false, {}},
      {"unknown peer", "unknown", {}, "unknown", false, false, false, {}},
      {"untrusted proxy's headers are not believed",
       "192.0.2.1:1",
       {{"X-Forwarded-For", "127.0.0.1"}, {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "a.example"}},
       "192.0.2.1", false, false, false, {}},
      {"a proxy on loopback that relays another machine is not local",
       "[::1]:1",
       {{"X-Forwarded-For", "192.0.2.1"}},
       "::1", false, false, false, {}},
      {"nor one that relays an unknown client",
       "[::1]:1",
       {{"Forwarded", "for=unknown"}},
       "::1", false, false, false, {}},
      {"a proxy on loopback that relays loopback is",
       "[::1]:1",
       {{"X-Forwarded-For", "127.0.0.1, ::1"}},
       "::1", false, true, false, {}},
      {"trusted proxy, X-Forwarded-*",
       "127.0.0.1:5",
       {{"X-Forwarded-For", "192.0.2.9"}, {"X-Forwarded-Proto", "https"},
        {"X-Forwarded-Host", "notes.example:8443"}},
       "192.0.2.9", true, true, true, "notes.example:8443"},
      {"what the client wrote before the proxy's entry is not believed",
       "127.0.0.1:5",
       {{"X-Forwarded-For", "127.0.0.1, 198.51.100.4"},
        {"X-Forwarded-For", "192.0.2.9"}},
       "192.0.2.9", true, true, false, {}},
      {"a chain of trusted proxies",
       "127.0.0.1:5",
       {{"X-Forwarded-For", "192.0.2.9, 10.1.1.1"}},
       "192.0.2.9", true, true, false, {}},
      {"trusted proxy without headers is its own client",
       "10.3.3.3:5", {}, "10.3.3.3", true, true, false, {}},
      {"Forwarded",
       "127.0.0.1:5",
       {{"Forwarded",
         "for=198.51.100.1, for=\"[2001:db8::7]:4711\";proto=https;"
         "host=\"notes.example\""}},
       "2001:db8::7", true, true, true, "notes.example"},
      {"X-Forwarded-For wins over Forwarded for the address",
       "127.0.0.1:5",
       {{"Forwarded", "for=198.51.100.1;proto=http"},
        {"X-Forwarded-For", "192.0.2.9"}},
       "192.0.2.9", true, true, false, {}},
      {"the nearest proxy's scheme counts",
       "127.0.0.1:5",
       {{"X-Forwarded-Proto", "https, http"}},
       "127.0.0.1", true, true, false, {}},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.remoteAddr = c.peer;
    for (auto [n, v] : c.headers) r.headers.Add(n, v);
    // overTLS is false for every row, so a true https can only come from a header that was
    // believed.
    Client got = ResolveClient(r, trusted, false);
    EXPECT_EQ(got.address, c.address) << c.name;
    EXPECT_EQ(got.viaProxy, c.viaProxy) << c.name;
    EXPECT_EQ(got.local, c.local) << c.name;
    EXPECT_EQ(got.https, c.https) << c.name;
    EXPECT_EQ(got.host, c.host) << c.name;
  }
  // The peer here is not trusted, which shows that https then follows the connection itself.
  http::Request tls;
  tls.remoteAddr = "192.0.2.1:1";
  EXPECT_TRUE(ResolveClient(tls, trusted, true).https);
}

}  // namespace
}  // namespace scribbet::auth
