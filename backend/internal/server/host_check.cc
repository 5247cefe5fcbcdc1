/*
 * Reduces the host a request names to one of four kinds and lets the request through or answers
 * 403. The allow list is built once from the bind host, the machine's name and a configured
 * string, using the same parser that later judges requests, so both sides are compared in the same
 * form. Addresses and requests without a host pass without a lookup; names are matched against the
 * stored names and domains.
 */
#include "backend/internal/server/host_check.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/ipv4_address.hpp>
#include <optional>
#include <utility>

#include "backend/platform/base/text/host.h"
#include "backend/platform/base/text/trim.h"
#include "backend/platform/router/router.h"

namespace scribbet::server {

namespace {

// Letters, digits, "-", "_" and ".": what a name in DNS or a hosts file is
// made of.
bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

bool EndsWithLabel(std::string_view name, std::string_view domain) {
  // The dot before the domain has to be there: notes.example.org is under example.org, with its
  // dot at 17 - 11 - 1 = 5, but badexample.org is not. The strict size test keeps that index from
  // wrapping and leaves equality to the caller.
  return name.size() > domain.size() && name.ends_with(domain) &&
         name[name.size() - domain.size() - 1] == '.';
}

HostName Invalid() { return HostName{HostName::Kind::kInvalid, {}}; }

}  // namespace

HostName ParseHostName(std::string_view value) {
  value = base::text::TrimBlanks(value);
  if (value.empty()) return {};
  std::optional<base::text::HostPort> hp = base::text::ParseHostPort(value);
  if (!hp) return Invalid();
  switch (hp->kind) {
    case base::text::HostPort::Kind::kIPv4:
    case base::text::HostPort::Kind::kIPv6:
      return HostName{HostName::Kind::kAddress, {}};
    case base::text::HostPort::Kind::kIPvFuture:
      return Invalid();  // no client sends one
    case base::text::HostPort::Kind::kRegName:
      break;
  }
  // Only what a name in DNS or a hosts file is made of: escapes and
  // sub-delimiters name no host anyone can resolve.
  std::string_view host = hp->host;
  if (!std::all_of(host.begin(), host.end(), IsNameChar)) return Invalid();
  // Dropped before the address test and the comparison, so that "127.0.0.1." counts as an address
  // and "example.org." equals "example.org".
  if (host.back() == '.') host.remove_suffix(1);  // the root of DNS
  if (boost::urls::parse_ipv4_address(host))
    return HostName{HostName::Kind::kAddress, {}};
  if (host.empty() || host.front() == '.' ||
      host.find("..") != std::string_view::npos)
    return Invalid();
  std::string name(host);
  // Lowering ASCII letters is enough, as IsNameChar has let no others through. It allows plain
  // equality in HostAllowList::Allows.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return HostName{HostName::Kind::kName, std::move(name)};
}

HostAllowList::HostAllowList(std::string_view bindHost,
                             std::string_view machine, std::string_view extra) {
  for (std::string_view one : {bindHost, machine}) {
    // A bind host that is an address adds nothing to the list, since addresses pass anyway.
    HostName h = ParseHostName(one);
    if (h.kind == HostName::Kind::kName) names_.push_back(std::move(h.name));
  }
  while (!extra.empty()) {
    // For "a.org, .b.org" the first round stores a.org as a name and the second b.org as a domain.
    // Without a comma the entry is all that remains, and extra becomes empty, which ends the loop.
    size_t comma = extra.find(',');
    std::string_view entry = base::text::TrimBlanks(extra.substr(0, comma));
    extra = comma == std::string_view::npos ? std::string_view()
                                            : extra.substr(comma + 1);
    // The dot is noted and removed before parsing, because ParseHostName refuses a name that
    // starts with one.
    bool domain = entry.starts_with('.');
    if (domain) entry.remove_prefix(1);
    HostName h = ParseHostName(entry);
    // Also skips the blank entry in "a.org,,b.org" without giving up the ones after it.
    if (h.kind != HostName::Kind::kName) continue;
    (domain ? domains_ : names_).push_back(std::move(h.name));
  }
}

bool HostAllowList::Allows(const HostName& host) const {
  switch (host.kind) {
    case HostName::Kind::kNone:
    case HostName::Kind::kAddress:
      return true;
    case HostName::Kind::kInvalid:
      return false;
    case HostName::Kind::kName:
      break;
  }
  const std::string& n = host.name;
  if (n == "localhost" || EndsWithLabel(n, "localhost")) return true;
  if (n.find('.') == std::string::npos) return true;
  if (std::find(names_.begin(), names_.end(), n) != names_.end()) return true;
  // A domain entry covers its own name too: ".example.org" allows example.org as well as
  // notes.example.org.
  return std::any_of(
      domains_.begin(), domains_.end(),
      [&](const std::string& d) { return n == d || EndsWithLabel(n, d); });
}

std::string MachineName() {
  char buf[HOST_NAME_MAX + 1];
  if (::gethostname(buf, sizeof buf) != 0) return {};
  // POSIX leaves it open whether a name cut to fit is terminated, so the last byte is set here.
  buf[HOST_NAME_MAX] = '\0';
  return buf;
}

HostCheck::HostCheck(HostAllowList a, http::Handler& n, logger::Logger& l)
    : allowed(std::move(a)), next(n), log(l) {}

http::Awaitable<> HostCheck::ServeHTTP(http::ResponseWriter& w,
                                       http::Request& r) {
  std::string_view value =
      base::text::RequestHost(r.host, r.headers.Get("Host"));
  HostName host = ParseHostName(value);
  if (allowed.Allows(host) || !router::IsCanonical(r.path)) {
    co_await next.ServeHTTP(w, r);
    co_return;
  }

  std::string body = "403 Forbidden: this server does not answer to ";
  if (host.kind == HostName::Kind::kName) {
    log.Warnf("Request refused for host: %s", host.name);
    body +=
        "the name \"" + host.name + "\".\nIf that name is yours, allow it: ";
    body += "start scribbet with ";
    body.append(kAllowedHostsEnv).append("=").append(host.name);
  } else {
    // What gets here is kInvalid, as the list passes addresses and empty hosts. There is no parsed
    // name to show, so the raw value goes to the log and the body speaks of "this Host".
    log.Warnf("Request refused for host: %s", base::text::TrimBlanks(value));
    body += "this Host.\nTo allow a name, start scribbet with ";
    body.append(kAllowedHostsEnv).append("=<name>");
  }
  body +=
      " in its environment (names separated by commas; \".example.org\" "
      "allows a domain and every name under it).\n";
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // The body stays unread; do not let it be taken for the next request.
  if (r.body != nullptr && r.body->Length() != 0)
    w.Header().Set("Connection", "close");
  w.WriteHeader(403);
  co_await w.Write(body);
}

}  // namespace scribbet::server
