/*
 * Checks the cross-origin verdict on hand-built requests that carry just the headers under test.
 * The table follows the order of the decision: Sec-Fetch-Site, then Origin against Host, then
 * origins that do not parse. A separate test covers a request whose target itself names the host.
 */
#include "backend/internal/api/origin.h"

#include <gtest/gtest.h>

#include <optional>

namespace scribbet::api {
namespace {

TEST(IsCrossOriginTest, Table) {
  struct Case {
    // An empty optional leaves the header out, while "" sends it empty. The two differ: without
    // Sec-Fetch-Site the verdict falls to Origin, but an empty one is cross-origin at once.
    std::optional<const char*> secFetchSite, origin, host;
    bool cross;
  };
  // Equal text is not enough to pass: port 99999 appears on both sides of one row, yet the verdict
  // is cross-origin because the port is not a valid number.
  const Case cases[] = {
      // Neither header: curl and scripts.
      {{}, {}, "127.0.0.1:8080", false},
      // Sec-Fetch-Site decides when present, whatever Origin says.
      {"same-origin", "http://evil.example", "127.0.0.1:8080", false},
      {"none", {}, "127.0.0.1:8080", false},
      {"same-site", "http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"cross-site", {}, "127.0.0.1:8080", true},
      {"", {}, "127.0.0.1:8080", true},
      // Origin against Host.
      {{}, "http://127.0.0.1:8080", "127.0.0.1:8080", false},
      {{}, "http://LocalHost:8080", "localhost:8080", false},
      {{}, "http://localhost", "localhost", false},
      {{}, "http://localhost", "localhost:80", false},
      {{}, "http://localhost:80", "localhost", false},
      {{}, "https://notes.example", "notes.example", false},
      {{}, "https://notes.example", "notes.example:443", false},
      {{}, "http://[::1]:8080", "[::1]:8080", false},
      {{}, "http://localhost:8081", "localhost:8080", true},
      {{}, "http://localhost", "localhost:8080", true},
      {{}, "https://localhost", "localhost:80", true},
      {{}, "http://evil.example", "127.0.0.1:8080", true},
      {{}, "http://127.0.0.1.evil.example:8080", "127.0.0.1:8080", true},
      // Origins that are not one.
      {{}, "null", "127.0.0.1:8080", true},
      {{}, "", "127.0.0.1:8080", true},
      {{}, "127.0.0.1:8080", "127.0.0.1:8080", true},
      {{}, "file://", "127.0.0.1:8080", true},
      {{}, "ftp://127.0.0.1:8080", "127.0.0.1:8080", true},
      {{}, "http://127.0.0.1:8080/path", "127.0.0.1:8080", true},
      {{}, "http://user@127.0.0.1:8080", "127.0.0.1:8080", true},
      {{}, "http://127.0.0.1:99999", "127.0.0.1:99999", true},
      // An Origin with no Host to compare with.
      {{}, "http://127.0.0.1:8080", {}, true},
  };
  for (const Case& c : cases) {
    http::Request r;
    if (c.secFetchSite) r.headers.Add("Sec-Fetch-Site", *c.secFetchSite);
    if (c.origin) r.headers.Add("Origin", *c.origin);
    if (c.host) r.headers.Add("Host", *c.host);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the message names
    // the row by its headers.
    EXPECT_EQ(IsCrossOrigin(r), c.cross)
        << "Sec-Fetch-Site=" << c.secFetchSite.value_or("(none)")
        << " Origin=" << c.origin.value_or("(none)")
        << " Host=" << c.host.value_or("(none)");
  }
}

// An absolute-form target names the host, and Host is ignored, as the host
// check and the engine take it.
TEST(IsCrossOriginTest, TheTargetsHostBeforeTheHostField) {
  http::Request r;
  r.scheme = "http";
  r.host = "127.0.0.1:8080";
  // Disagrees with the target on purpose: if this field were compared, the first check would come
  // out cross-origin.
  r.headers.Add("Host", "evil.example");
  r.headers.Add("Origin", "http://127.0.0.1:8080");
  EXPECT_FALSE(IsCrossOrigin(r));
  // Now Origin agrees with the Host field but not with the target, so a same-origin verdict would
  // mean the wrong host was read.
  r.headers.Set("Origin", "http://evil.example");
  EXPECT_TRUE(IsCrossOrigin(r));
}

}  // namespace
}  // namespace scribbet::api
