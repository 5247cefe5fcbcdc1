#pragma once

// Opening the listening socket for a "host:port" text, with the error texts
// operators know from Go servers ("listen tcp 127.0.0.1:8080: bind: address
// already in use", "listen tcp: address 70000: invalid port").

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

// Splits "host:port" as Go's net.SplitHostPort does; why is the reason text
// ("missing port in address", "too many colons in address").
bool SplitHostPort(std::string_view hostport, std::string& host,
                   std::string& port, std::string& why);

// Resolves addr and opens a TCP listening socket with SO_REUSEADDR. An empty
// host listens on every local address; a host name binds its first IPv4
// address, or its first address when it has none.
base::Result<Listener> Listen(std::string_view addr);

}  // namespace scribbet::http::internal
