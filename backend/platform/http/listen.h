#pragma once

// Opening the listening socket for a "host:port" text. A failure names the
// operation, the address and the cause: "listen tcp 127.0.0.1:8080: bind:
// address already in use" once the address is known, "listen tcp: address
// 70000: invalid port" or "listen tcp: lookup nosuch.example: no such host"
// before.

#include <string>
#include <string_view>

#include "backend/platform/base/error.h"

namespace scribbet::http::internal {

struct Listener {
  int fd = -1;       // bound, listening, non-blocking, close-on-exec
  int family = 0;    // AF_INET or AF_INET6
  std::string addr;  // the bound address as "ip:port" ("[::1]:8080", ":8080")
  int port = 0;      // the bound port
};

// Splits "host:port" at its last colon; a host with colons (IPv6) must be
// in brackets, "[::1]:80", which are taken off. why is the reason text when
// it fails: "missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected '[' in address" or "unexpected ']'
// in address".
bool SplitHostPort(std::string_view hostport, std::string& host,
                   std::string& port, std::string& why);

// The failure of looking up name, from getaddrinfo's result rc (and errno
// for EAI_SYSTEM): "listen tcp: lookup <name>: no such host" when the name
// is not known, else the resolver's own reason in lower case.
base::Error LookupError(const std::string& name, int rc, int err);

// Resolves addr and opens a TCP listening socket with SO_REUSEADDR. An empty
// host listens on every local address; a host name binds its first IPv4
// address, or its first address when it has none.
base::Result<Listener> Listen(std::string_view addr);

}  // namespace scribbet::http::internal
