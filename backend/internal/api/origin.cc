#include "backend/internal/api/origin.h"

#include <boost/url/parse.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "backend/platform/base/text/trim.h"

namespace scribbet::api {

namespace {

// A port in decimal (leading zeros allowed), or nothing when it is not one.
std::optional<uint32_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return v;
}

struct HostPort {
  std::string_view host;  // as written (percent escapes kept)
  uint32_t port = 0;
};

// host[:port] of an origin "scheme://host[:port]", nothing when it is not
// an http or https origin.
std::optional<HostPort> ParseOrigin(std::string_view origin) {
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
  HostPort hp{u->encoded_host_address(), defaultPort};
  if (u->has_port() && !u->port().empty()) {
    auto p = ParsePort(u->port());
    if (!p) return std::nullopt;
    hp.port = *p;
  }
  return hp;
}

// host[:port] of a Host header; a missing port is the origin's default.
std::optional<HostPort> ParseHost(std::string_view host, uint32_t defaultPort) {
  auto a = boost::urls::parse_authority(host);
  if (!a || a->has_userinfo() || a->encoded_host().empty()) return std::nullopt;
  HostPort hp{a->encoded_host_address(), defaultPort};
  if (a->has_port() && !a->port().empty()) {
    auto p = ParsePort(a->port());
    if (!p) return std::nullopt;
    hp.port = *p;
  }
  return hp;
}

}  // namespace

bool IsCrossOrigin(const http::Request& r) {
  if (auto site = r.headers.Get("Sec-Fetch-Site")) {
    std::string_view v = base::text::TrimBlanks(*site);
    return !(http::EqualFold(v, "same-origin") || http::EqualFold(v, "none"));
  }
  auto originHeader = r.headers.Get("Origin");
  if (!originHeader) return false;
  auto origin = ParseOrigin(base::text::TrimBlanks(*originHeader));
  if (!origin) return true;
  std::string_view hostHeader;
  if (auto h = r.headers.Get("Host")) {
    hostHeader = base::text::TrimBlanks(*h);
  } else {
    hostHeader = r.host;  // an absolute-form target carries the host itself
  }
  auto host = ParseHost(hostHeader, origin->port);
  if (!host) return true;
  return !(origin->port == host->port &&
           http::EqualFold(origin->host, host->host));
}

}  // namespace scribbet::api
