/*
 * Decides whether a request was sent by a page of another origin, and words what was compared.
 * Sec-Fetch-Site settles the matter when present; otherwise Origin and the request's host are each
 * reduced to a host and a numeric port, then compared. Origin is parsed first because its scheme
 * supplies the port that a bare host lacks. An Origin or host that does not parse counts as
 * cross-origin.
 */
#include "backend/internal/api/origin.h"

#include <boost/url/parse.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "backend/platform/base/text/host.h"
#include "backend/platform/base/text/trim.h"

namespace scribbet::api {

namespace {

// Holds a view, so the text it was parsed from must outlive it.
struct Authority {
  std::string_view host;  // as written (percent escapes kept)
  uint32_t port = 0;
};

// host[:port] of an origin "scheme://host[:port]", nothing when it is not
// an http or https origin.
std::optional<Authority> ParseOrigin(std::string_view origin) {
  auto u = boost::urls::parse_absolute_uri(origin);
  if (!u) return std::nullopt;
  uint32_t defaultPort;
  switch (u->scheme_id()) {
    case boost::urls::scheme::http:
      defaultPort = 80;
      break;
    case boost::urls::scheme::https:
      defaultPort = 443;
      break;
    default:
      return std::nullopt;
  }
  if (!u->has_authority() || u->has_userinfo() || !u->encoded_path().empty() ||
      u->has_query() || u->has_fragment() || u->encoded_host().empty()) {
    return std::nullopt;
  }
  Authority hp{u->encoded_host_address(), defaultPort};
  if (u->has_port() && !u->port().empty()) {
    auto p = base::text::PortNumber(u->port());
    if (!p) return std::nullopt;
    hp.port = *p;
  }
  return hp;
}

// host[:port] that a request names; a missing port is the origin's default.
std::optional<Authority> ParseHost(std::string_view host,
                                   uint32_t defaultPort) {
  std::optional<base::text::HostPort> hp = base::text::ParseHostPort(host);
  if (!hp) return std::nullopt;
  Authority a{hp->host, defaultPort};
  if (!hp->port.empty()) {
    auto p = base::text::PortNumber(hp->port);
    if (!p) return std::nullopt;
    a.port = *p;
  }
  return a;
}

}  // namespace

bool IsCrossOrigin(const http::Request& r) {
  if (auto site = r.headers.Get("Sec-Fetch-Site")) {
    std::string_view v = base::text::TrimBlanks(*site);
    // "same-site" still covers other ports and sibling hosts, so it counts as cross-origin, as
    // does an empty value.
    return !(http::EqualFold(v, "same-origin") || http::EqualFold(v, "none"));
  }
  auto originHeader = r.headers.Get("Origin");
  if (!originHeader) return false;
  auto origin = ParseOrigin(base::text::TrimBlanks(*originHeader));
  if (!origin) return true;
  auto host = ParseHost(base::text::TrimBlanks(base::text::RequestHost(
                            r.host, r.headers.Get("Host"))),
                        origin->port);
  if (!host) return true;
  return !(origin->port == host->port &&
           http::EqualFold(origin->host, host->host));
}

std::string CrossOriginDetail(const http::Request& r) {
  // Blanks are trimmed before the cut, so padding does not use up the 200 bytes. An empty header
  // prints as nothing, unlike an absent one.
  auto value = [](std::optional<std::string_view> v) {
    if (!v) return std::string("(none)");
    return std::string(base::text::TrimBlanks(*v).substr(0, 200));
  };
  std::string out;
  if (auto site = r.headers.Get("Sec-Fetch-Site")) {
    out = "Sec-Fetch-Site: " + value(site) + ", ";
  }
  std::string_view host = base::text::RequestHost(r.host, r.headers.Get("Host"));
  out += "Origin: " + value(r.headers.Get("Origin")) + ", Host: " +
         (host.empty() ? std::string("(none)") : value(host));
  return out;
}

}  // namespace scribbet::api
