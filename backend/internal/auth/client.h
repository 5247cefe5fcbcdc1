#pragma once

// Who a request comes from: the peer's address, or, when the peer is a
// proxy that the operator trusts, the client the proxy names in Forwarded
// or X-Forwarded-For, with the host and scheme the client asked for. The
// forwarding headers of any other peer are ignored: anyone can send them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "backend/platform/base/error.h"
#include "backend/platform/http/http.h"

namespace scribbet::auth {

// The environment variable that lists the proxies to trust.
inline constexpr std::string_view kTrustProxyEnv = "SCRIBBET_TRUST_PROXY";

// Addresses and networks ("192.0.2.7", "10.0.0.0/8", "::1", "fd00::/8"),
// written separated by commas or blanks.
class AddressSet {
 public:
  // Fails naming the first entry that is neither an address nor a network.
  static base::Result<AddressSet> Parse(std::string_view text);

  bool Contains(const boost::asio::ip::address& a) const;
  bool Empty() const { return nets_.empty(); }

 private:
  struct Net {
    boost::asio::ip::address_v6 base;  // IPv4 as IPv4-mapped IPv6
    unsigned prefix = 128;             // of the 128 bits
  };
  std::vector<Net> nets_;
};

// The address in text: an IPv4 or IPv6 literal, with or without a port
// ("192.0.2.7:8080", "[::1]:443", "[::1]"), IPv4-mapped IPv6 made IPv4.
std::optional<boost::asio::ip::address> ParseAddress(std::string_view text);

// 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool IsLoopback(const boost::asio::ip::address& a);

// Whether a peer's address as the engine writes it ("127.0.0.1:5000",
// "[::1]:5000"; IPv4-mapped addresses as IPv4) is on loopback, without
// parsing it.
inline bool IsLoopbackPeer(std::string_view remoteAddr) {
  return remoteAddr.starts_with("127.") || remoteAddr.starts_with("[::1]:");
}

struct Client {
  // The client's address as text, without a port; for a peer that cannot
  // be told, its remote address text as the engine gave it.
  std::string address;
  // The peer is a trusted proxy.
  bool viaProxy = false;
  // Whether the request is served as this machine's where no password is
  // set: the peer is on loopback and, if it sends forwarding headers, every
  // address they name is loopback too; or the peer is a trusted proxy,
  // which signs its clients in itself.
  bool local = false;
  // The client reached the server over HTTPS: the connection is TLS, or a
  // trusted proxy says its client used https.
  bool https = false;
  // The host the client asked a trusted proxy for (X-Forwarded-Host, or
  // Forwarded's host=), when the proxy says.
  std::optional<std::string> host;
};

// Whether the client itself is this machine: a peer on loopback that
// relays no one, or the client of a trusted proxy whose address is loopback.
bool OnThisMachine(const Client& c);

// overTLS: the connection itself is TLS.
Client ResolveClient(const http::Request& r, const AddressSet& trusted,
                     bool overTLS);

}  // namespace scribbet::auth
