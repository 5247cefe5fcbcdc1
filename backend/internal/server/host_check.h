#pragma once

// Which names the server answers to. A web page can make its own host name
// resolve to this machine (DNS rebinding); the browser then counts the
// server as that page's origin and lets it read and write every document.
// Such a request still carries the page's name in Host, so requests that
// address the server by a name it does not know are refused.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/logger/logger.h"
#include "backend/platform/http/http.h"

namespace scribbet::server {

// The environment variable that names further hosts to answer to:
// comma-separated; a leading "." allows a domain and all names under it.
inline constexpr std::string_view kAllowedHostsEnv = "SCRIBBET_ALLOWED_HOSTS";

// What a Host value (or an absolute-form target's authority) names.
struct HostName {
  enum class Kind {
    kNone,     // empty: nothing to judge
    kAddress,  // an IPv4 literal or a bracketed IPv6 literal
    kName,     // a host name; name holds it in lower case, no trailing dot
    kInvalid,  // anything else (no DNS name can look like it)
  };
  Kind kind = Kind::kNone;
  std::string name;
};
// host [":" port], optional white space around it; the port is not judged.
HostName ParseHostName(std::string_view value);

class HostAllowList {
 public:
  // bindHost: the listen host as configured; machine: this machine's host
  // name; extra: the value of kAllowedHostsEnv. Entries that name no host
  // are ignored.
  HostAllowList(std::string_view bindHost, std::string_view machine,
                std::string_view extra);

  // Addresses pass, and so do names that are localhost or under it, names
  // of a single label (no dot: no one outside this machine's own resolver
  // can point one at it), the bind host, the machine's name and the extra
  // names and domains, compared case-insensitively.
  bool Allows(const HostName& host) const;

 private:
  std::vector<std::string> names_;
  std::vector<std::string> domains_;  // without the leading "."
};

// This machine's host name (gethostname), empty when unknown.
std::string MachineName();

// Serves next only for requests whose host the list allows (a request
// without Host, as HTTP/1.0 allows, passes); refuses the others with 403, a
// plain-text body that says how to allow the name, and one warning line.
// A path that is not canonical passes too: the router answers it with a
// redirect and runs no route, and the redirected request is judged again.
class HostCheck final : public http::Handler {
 public:
  HostCheck(HostAllowList allowed, http::Handler& next, logger::Logger& log);
  http::Awaitable<> ServeHTTP(http::ResponseWriter& w,
                              http::Request& r) override;

 private:
  HostAllowList allowed;
  http::Handler& next;
  logger::Logger& log;
};

}  // namespace scribbet::server
