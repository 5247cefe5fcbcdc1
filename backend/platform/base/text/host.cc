/*
 * Splits a request's "host[:port]" text and classifies the host: Boost.URL's grammar decides IPv6,
 * IPv4 and reg-name, a hand-written check IPvFuture. The results are views into the caller's text,
 * which must outlive them. ParseHostPort checks only that a port is digits; its range is checked
 * separately by PortNumber.
 */
#include "backend/platform/base/text/host.h"

#include <algorithm>
#include <boost/url/grammar/parse.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/rfc/pct_encoded_rule.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace scribbet::base::text {

namespace {

namespace urls = boost::urls;

// True for empty text too, so callers that need at least one digit test for that themselves.
bool IsDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
bool IsIPvFuture(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  size_t i = 1;
  while (i < s.size() && IsHexDigit(s[i])) ++i;
  // "v.xy" stops at i == 1, without a hex digit; "v12." stops at i = 3 of size 4, with nothing
  // after the dot. The bound also keeps s[i] inside s.
  if (i == 1 || i >= s.size() - 1 || s[i] != '.') return false;
  for (char c : s.substr(i + 1)) {
    if (c != ':' && !urls::unreserved_chars(c) && !urls::sub_delim_chars(c))
      return false;
  }
  return true;
}

}  // namespace

std::optional<HostPort> ParseHostPort(std::string_view value) {
  HostPort hp;
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = value.substr(1, close - 1);
    if (urls::parse_ipv6_address(hp.host)) {
      hp.kind = HostPort::Kind::kIPv6;
    } else if (IsIPvFuture(hp.host)) {
      hp.kind = HostPort::Kind::kIPvFuture;
    } else {
      return std::nullopt;
    }
    // For "[::1]:8080" close is 4 and rest is ":8080".
    rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
  } else {
    // A reg-name holds no ":", so the first one starts the port.
    size_t colon = value.find(':');
    hp.host = value.substr(0, colon);
    if (colon != std::string_view::npos) rest = value.substr(colon);
    static constexpr auto kRegName =
        urls::pct_encoded_rule(urls::unreserved_chars + urls::sub_delim_chars);
    // The rule lets a reg-name be empty; an http URI's host never is.
    if (hp.host.empty() || !urls::grammar::parse(hp.host, kRegName))
      return std::nullopt;
    hp.kind = urls::parse_ipv4_address(hp.host) ? HostPort::Kind::kIPv4
                                                : HostPort::Kind::kRegName;
  }
  // Here rest is empty or starts with ":". "host:" thus sets hasPort with an empty port.
  if (!rest.empty()) {
    hp.hasPort = true;
    hp.port = rest.substr(1);
    if (!IsDigits(hp.port)) return std::nullopt;
  }
  return hp;
}

std::optional<uint16_t> PortNumber(std::string_view digits) {
  if (digits.empty() || !IsDigits(digits)) return std::nullopt;
  uint32_t v = 0;
  for (char c : digits) {
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps v at most 65535 before the next multiplication, so no length
    // of input can overflow 32 bits.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::string_view RequestHost(std::string_view targetAuthority,
                             std::optional<std::string_view> hostField) {
  if (!targetAuthority.empty()) return targetAuthority;
  return hostField.value_or(std::string_view());
}

}  // namespace scribbet::base::text
