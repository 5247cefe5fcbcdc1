#pragma once

// The host a request names: "host [":" port]" as a Host field or the
// authority of an absolute-form target gives it, and which of the two
// counts.

#include <cstdint>
#include <optional>
#include <string_view>

namespace scribbet::base::text {

struct HostPort {
  enum class Kind {
    kRegName,    // a registered name (a DNS name, or any reg-name)
    kIPv4,       // a dotted quad
    kIPv6,       // a bracketed IPv6 address
    kIPvFuture,  // a bracketed "v<hex>.<text>" literal
  };
  Kind kind = Kind::kRegName;
  // As written (percent escapes and case kept), without the brackets of an
  // IP literal.
  std::string_view host;
  bool hasPort = false;
  std::string_view port;  // digits, possibly none ("host:")
};

// Parses host [":" port] by the authority rule of RFC 3986 without user
// information: an IP literal in brackets, a dotted quad or a reg-name
// (unreserved characters, sub-delimiters and percent escapes), which must
// not be empty; the port is digits only, of any number. Nothing when value
// is not one; white space is not taken off.
std::optional<HostPort> ParseHostPort(std::string_view value);

// A port's digits as a number (leading zeros allowed); nothing when there
// are none or the number is past 65535.
std::optional<uint16_t> PortNumber(std::string_view digits);

// The host [":" port] a request names: an absolute-form target's
// authority (empty when the target is in origin form) decides when there
// is one, and the Host field is then ignored; else the Host field; else
// empty text.
std::string_view RequestHost(std::string_view targetAuthority,
                             std::optional<std::string_view> hostField);

}  // namespace scribbet::base::text
