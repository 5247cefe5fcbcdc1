/*
 * Turns "host:port" text into a bound, listening, non-blocking TCP socket. Listen splits the text,
 * reads the port as a number or service name, and takes the host as empty, an IP literal or a name
 * to look up. The outcome travels in an Addr, whose family decides which sockaddr layout is used,
 * so SetFrom has to run before SetPort and AddrText. Failures return as errors that begin with
 * "listen tcp", and the socket is closed if it was already open.
 */
#include "backend/platform/http/listen.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "backend/platform/base/text/ascii.h"

namespace scribbet::http::internal {

namespace {

// An address to bind, and whether it stands for every local address.
struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = 0;
  bool wildcard = false;
};

// The address without its port. A scoped IPv6 address gets its interface name, as in
// "fe80::1%eth0", or the bare index when the system has no name for it.
std::string IPText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf,
              sizeof buf);
    return buf;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  std::string text = buf;
  if (in6->sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = {};
    text += '%';
    text += if_indextoname(in6->sin6_scope_id, name)
                ? name
                : std::to_string(in6->sin6_scope_id);
  }
  return text;
}

// "ip:port" with IPv6 in brackets; the wildcard prints as ":port".
std::string AddrText(const Addr& a, int port) {
  std::string out;
  if (!a.wildcard) {
    bool v6 = a.family == AF_INET6;
    if (v6) out.push_back('[');
    out.append(IPText(reinterpret_cast<const sockaddr*>(&a.ss)));
    if (v6) out.push_back(']');
  }
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

void SetPort(Addr& a, int port) {
  if (a.family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&a.ss)->sin_port =
        htons(static_cast<uint16_t>(port));
  } else {
    reinterpret_cast<sockaddr_in6*>(&a.ss)->sin6_port =
        htons(static_cast<uint16_t>(port));
  }
}

// Replaces the address, its port included, but leaves wildcard alone: callers that bind every
// address set that themselves.
void SetFrom(Addr& a, const sockaddr* sa, socklen_t len) {
  std::memcpy(&a.ss, sa, len);
  a.len = len;
  a.family = sa->sa_family;
  if (a.family == AF_INET6) {
    // An IPv4-mapped address is an IPv4 address.
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      sockaddr_in in4{};
      in4.sin_family = AF_INET;
      std::memcpy(&in4.sin_addr, in6->sin6_addr.s6_addr + 12, 4);
      a.ss = {};
      std::memcpy(&a.ss, &in4, sizeof in4);
      a.len = sizeof in4;
      a.family = AF_INET;
    }
  }
}

// A port number: decimal digits with an optional sign, empty for 0. Values
// past 2^30 stay there, so that any long number is out of range rather
// than wrapped into it. False when the text is not a number (a service
// name).
bool ParsePort(std::string_view s, int64_t& port) {
  if (s.empty()) {
    port = 0;
    return true;
  }
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  constexpr uint64_t kCutoff = 1u << 30;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Digits stop counting once n reaches the cutoff, so n cannot overflow, but the loop goes on
    // to reject a later non-digit. "99999999999" stops at 9999999999 and is then clamped to
    // 1073741823.
    if (n < kCutoff) n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n >= kCutoff) n = neg ? kCutoff : kCutoff - 1;
  port = neg ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  return true;
}

// False sends the caller on to a name lookup. IPv4 is tried first; only the IPv6 form may carry a
// "%zone".
bool ParseLiteral(const std::string& host, Addr& a) {
  sockaddr_in in4{};
  if (inet_pton(AF_INET, host.c_str(), &in4.sin_addr) == 1) {
    in4.sin_family = AF_INET;
    SetFrom(a, reinterpret_cast<sockaddr*>(&in4), sizeof in4);
    return true;
  }
  std::string ip = host;
  std::string zone;
  if (size_t pct = host.find('%'); pct != std::string::npos) {
    ip = host.substr(0, pct);
    zone = host.substr(pct + 1);
  }
  sockaddr_in6 in6{};
  if (inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr) != 1) return false;
  in6.sin6_family = AF_INET6;
  if (!zone.empty()) {
    // A zone is taken as an interface name first, then as a decimal index that must use up the
    // whole text.
    unsigned idx = if_nametoindex(zone.c_str());
    if (idx == 0) {
      char* end = nullptr;
      unsigned long v = std::strtoul(zone.c_str(), &end, 10);
      if (end == zone.c_str() || *end != '\0') return false;
      idx = static_cast<unsigned>(v);
    }
    in6.sin6_scope_id = idx;
  }
  SetFrom(a, reinterpret_cast<sockaddr*>(&in6), sizeof in6);
  return true;
}

}  // namespace

// err is read only for EAI_SYSTEM, where the cause is in errno; the other codes explain themselves
// through rc.
base::Error LookupError(const std::string& name, int rc, int err) {
  std::string why;
  base::ErrorKind kind = base::ErrorKind::kOther;
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
    case EAI_FAIL:
      why = "no such host";
      kind = base::ErrorKind::kNotFound;
      break;
    case EAI_SYSTEM:
      why = base::ErrnoDescription(err);
      kind = base::Error::KindOfErrno(err);
      break;
    default:
      why = base::text::ToLower(gai_strerror(rc));
  }
  return base::Error(kind, "listen tcp: lookup " + name + ": " + why);
}

namespace {

int Backlog() {
  // As many as the kernel allows (somaxconn), so that a burst of
  // connections waits in the backlog rather than being refused.
  std::ifstream f("/proc/sys/net/core/somaxconn");
  int n = 0;
  // An unreadable or non-positive setting falls back to the compile-time constant.
  if (f >> n && n > 0) return n > 65535 ? 65535 : n;
  return SOMAXCONN;
}

}  // namespace

// Splits at the last colon and strips the brackets from an IPv6 host. "[::1]:80" gives "::1" and
// "80"; a bare "::1" is refused, since its host part would still hold a colon. The port may come
// out empty. On false, why holds the reason and host may already be changed.
bool SplitHostPort(std::string_view hostport, std::string& host,
                   std::string& port, std::string& why) {
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) {
    why = "missing port in address";
    return false;
  }
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      why = "missing ']' in address";
      return false;
    }
    if (end + 1 == hostport.size()) {
      why = "missing port in address";
      return false;
    }
    if (end + 1 != i) {
      // "[::1]:80:90" has a colon right after the bracket, so there are too many; "[::1]x:80" has
      // none there, so the port counts as missing.
      why = hostport[end + 1] == ':' ? "too many colons in address"
                                     : "missing port in address";
      return false;
    }
    host.assign(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host.assign(hostport.substr(0, i));
    if (host.find(':') != std::string::npos) {
      why = "too many colons in address";
      return false;
    }
  }
  // j and k step past the brackets already accepted, so only stray ones are found.
  if (hostport.find('[', j) != std::string_view::npos) {
    why = "unexpected '[' in address";
    return false;
  }
  if (hostport.find(']', k) != std::string_view::npos) {
    why = "unexpected ']' in address";
    return false;
  }
  port.assign(hostport.substr(i + 1));
  return true;
}

base::Result<Listener> Listen(std::string_view addr) {
  std::string host, portText, why;
  if (!SplitHostPort(addr, host, portText, why)) {
    return base::Error("listen tcp: address " + std::string(addr) + ": " + why);
  }
  int64_t port = 0;
  if (!ParsePort(portText, port)) {
    servent se{};
    servent* found = nullptr;
    char buf[1024];
    // A service that is not found can also return 0, with found left null. The entry's strings
    // live in buf.
    if (getservbyname_r(portText.c_str(), "tcp", &se, buf, sizeof buf,
                        &found) != 0 ||
        found == nullptr) {
      return base::Error("listen tcp: lookup tcp/" + portText +
                         ": unknown port");
    }
    port = ntohs(static_cast<uint16_t>(found->s_port));
  }
  // Negative and clamped numbers end up here, as ParsePort accepts them as numbers.
  if (port < 0 || port > 0xFFFF) {
    return base::Error("listen tcp: address " + portText + ": invalid port");
  }

  Addr a;
  if (host.empty()) {
    // Every local address: dual-stack IPv6 where the system has it.
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    SetFrom(a, reinterpret_cast<sockaddr*>(&in6), sizeof in6);
    a.wildcard = true;
  } else if (!ParseLiteral(host, a)) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return LookupError(host, rc, errno);
    const addrinfo* pick = nullptr;
    // The first IPv4 address wins wherever it stands in the list; IPv6 is used only when there is
    // none.
    for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        pick = p;
        break;
      }
    }
    if (pick == nullptr) {
      for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET6) {
          pick = p;
          break;
        }
      }
    }
    if (pick == nullptr) {
      freeaddrinfo(res);
      return LookupError(host, EAI_NONAME, 0);
    }
    // Copies the address out before the list that pick points into is freed.
    SetFrom(a, pick->ai_addr, pick->ai_addrlen);
    freeaddrinfo(res);
  }
  SetPort(a, static_cast<int>(port));
  // Stays right if the wildcard falls back to IPv4 below, because a wildcard prints only its port.
  std::string text = AddrText(a, static_cast<int>(port));
  // err is passed by value, so close cannot overwrite the errno being reported.
  auto fail = [&](const char* call, int err, int fd) {
    if (fd >= 0) ::close(fd);
    return base::Error(base::Error::KindOfErrno(err),
                       "listen tcp " + text + ": " + call + ": " +
                           base::ErrnoDescription(err));
  };

  int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 && a.wildcard &&
      (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this machine: every IPv4 address then.
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_addr.s_addr = htonl(INADDR_ANY);
    SetFrom(a, reinterpret_cast<sockaddr*>(&in4), sizeof in4);
    a.wildcard = true;
    // SetFrom has just replaced the whole address, so the port must be set again.
    SetPort(a, static_cast<int>(port));
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail("socket", errno, -1);
  int one = 1;
  // Lets a restarted server bind while connections of the previous one linger in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail("setsockopt", errno, fd);
  }
  // Has to come before bind, after which Linux refuses to change this option.
  if (a.family == AF_INET6) {
    int v6only = 0;  // the wildcard also takes IPv4; harmless for others
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a.ss), a.len) != 0) {
    return fail("bind", errno, fd);
  }
  if (::listen(fd, Backlog()) != 0) return fail("listen", errno, fd);

  Listener l;
  l.fd = fd;
  l.family = a.family;
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  // Asking the socket matters for port 0, where the kernel picks a free one: ":0" may be reported
  // as ":40123".
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) == 0) {
    l.port = bound.ss_family == AF_INET
                 ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                 : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  l.addr = AddrText(a, l.port);
  return l;
}

}  // namespace scribbet::http::internal
