/*
 * Works out which client a request comes from, and parses the list of proxies whose word counts
 * for that. ResolveClient collects the relayed addresses from the headers, checks the peer against
 * the trusted set, and then either keeps the peer as the client or walks the addresses back from
 * the nearest one. For matching, all addresses become 128-bit IPv6, with IPv4 in its mapped form,
 * so one prefix test serves both families. The helpers that split headers return views, not
 * copies, so the request's headers must stay unchanged while these are in use.
 */
#include "backend/internal/auth/client.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "backend/platform/base/text/ascii.h"
#include "backend/platform/base/text/trim.h"

namespace scribbet::auth {

namespace asio = boost::asio;

namespace {

asio::ip::address_v6 AsV6(const asio::ip::address& a) {
  return a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4())
                   : a.to_v6();
}

bool SamePrefix(const asio::ip::address_v6& a, const asio::ip::address_v6& b,
                unsigned bits) {
  auto x = a.to_bytes(), y = b.to_bytes();
  size_t whole = bits / 8;
  if (!std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(whole),
                  y.begin()))
    return false;
  unsigned rest = bits % 8;
  // For 128 bits whole is 16, one past the last byte, so this return also keeps x[whole] in range.
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (x[whole] & mask) == (y[whole] & mask);
}

// The values of a comma-separated header, each trimmed, over every field
// of that name, in order.
std::vector<std::string_view> ListValues(const http::Headers& h,
                                         std::string_view name) {
  std::vector<std::string_view> out;
  for (std::string_view v : h.Values(name)) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view item = base::text::TrimBlanks(v.substr(0, comma));
      // Empty items, as in "a,,b", are dropped, so a list that is not empty ends in a real value.
      if (!item.empty()) out.push_back(item);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

// One element of Forwarded ("for=192.0.2.60;proto=https;host=a.example"):
// the value of key, unquoted; nothing when absent.
std::optional<std::string> ForwardedParam(std::string_view element,
                                          std::string_view key) {
  while (!element.empty()) {
    size_t semi = element.find(';');
    std::string_view pair = base::text::TrimBlanks(element.substr(0, semi));
    // Moves on before the pair is examined, so that each continue below makes progress and the
    // loop ends.
    element = semi == std::string_view::npos ? std::string_view()
                                             : element.substr(semi + 1);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (!http::EqualFold(base::text::TrimBlanks(pair.substr(0, eq)), key))
      continue;
    std::string_view v = base::text::TrimBlanks(pair.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      std::string out;
      for (size_t i = 1; i + 1 < v.size(); ++i) {
        // A backslash stands for the character after it. The bound leaves out the closing quote,
        // so a backslash just before it is kept as it is.
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
      }
      return out;
    }
    return std::string(v);
  }
  return std::nullopt;
}

// Splits Forwarded's elements. Commas inside quoted values (a host cannot
// hold one, but a client may send anything) do not split.
std::vector<std::string_view> ForwardedElements(const http::Headers& h) {
  std::vector<std::string_view> out;
  for (std::string_view v : h.Values("Forwarded")) {
    bool quoted = false;
    size_t start = 0;
    // Runs one step past the last character, so the final element is added by the same branch as
    // the others; a quote left open makes the rest of the field one element.
    for (size_t i = 0; i <= v.size(); ++i) {
      if (i < v.size() && v[i] == '"') quoted = !quoted;
      if (i == v.size() || (v[i] == ',' && !quoted)) {
        std::string_view e = base::text::TrimBlanks(v.substr(start, i - start));
        if (!e.empty()) out.push_back(e);
        start = i + 1;
      }
    }
  }
  return out;
}

}  // namespace

std::optional<asio::ip::address> ParseAddress(std::string_view text) {
  text = base::text::TrimBlanks(text);
  std::string_view host = text;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
  } else if (std::count(text.begin(), text.end(), ':') == 1) {
    host = text.substr(0, text.find(':'));  // IPv4 with a port
  }
  boost::system::error_code ec;
  asio::ip::address a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  // SamePrefix compares bytes alone and could not tell two zones apart, so an address with a zone,
  // such as "fe80::1%1", counts as unreadable.
  if (a.is_v6() && a.to_v6().scope_id() != 0) return std::nullopt;
  return a;
}

bool IsLoopback(const asio::ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) {
    return IsLoopback(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  }
  return v6.is_loopback();
}

base::Result<AddressSet> AddressSet::Parse(std::string_view text) {
  AddressSet set;
  while (!text.empty()) {
    size_t end = text.find_first_of(", \t");
    std::string_view entry = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view()
                                         : text.substr(end + 1);
    // Two separators in a row, as in ", ", leave an empty entry between them.
    if (entry.empty()) continue;
    std::string_view addr = entry;
    std::optional<unsigned> prefix;
    if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
      addr = entry.substr(0, slash);
      std::string_view bits = entry.substr(slash + 1);
      unsigned n = 0;
      // Three digits at most keep n below 1000, so the sum cannot overflow. The real bound is
      // checked below, once the address family is known.
      if (bits.empty() || bits.size() > 3 ||
          !std::all_of(bits.begin(), bits.end(),
                       [](char c) { return c >= '0' && c <= '9'; })) {
        return base::Error(base::ErrorKind::kInvalid,
                           "not an address or network: " + std::string(entry));
      }
      for (char c : bits) n = n * 10 + static_cast<unsigned>(c - '0');
      prefix = n;
    }
    boost::system::error_code ec;
    asio::ip::address a = asio::ip::make_address(std::string(addr), ec);
    const unsigned max = !ec && a.is_v4() ? 32 : 128;
    if (ec || (prefix && *prefix > max)) {
      return base::Error(base::ErrorKind::kInvalid,
                         "not an address or network: " + std::string(entry));
    }
    Net net{AsV6(a), prefix.value_or(max) + (a.is_v4() ? 96 : 0)};
    set.nets_.push_back(net);
  }
  return set;
}

bool AddressSet::Contains(const asio::ip::address& a) const {
  const auto v6 = AsV6(a);
  return std::any_of(nets_.begin(), nets_.end(), [&](const Net& n) {
    return SamePrefix(v6, n.base, n.prefix);
  });
}

bool OnThisMachine(const Client& c) {
  // Behind a trusted proxy local is true for every client, so the address itself has to be tested;
  // text that is no address gives false.
  if (!c.viaProxy) return c.local;
  auto a = ParseAddress(c.address);
  return a && IsLoopback(*a);
}

Client ResolveClient(const http::Request& r, const AddressSet& trusted,
                     bool overTLS) {
  Client c;
  c.https = overTLS;
  std::optional<asio::ip::address> peer = ParseAddress(r.remoteAddr);
  // A peer that cannot be read is never matched against the trusted set, so its headers are not
  // looked at and it is not local.
  if (!peer) {
    c.address = r.remoteAddr;
    return c;
  }
  c.address = peer->to_string();

  // Addresses the request was relayed for, nearest the client first, then
  // the peer itself.
  std::vector<std::string_view> xff = ListValues(r.headers, "X-Forwarded-For");
  std::vector<std::string_view> fwd = ForwardedElements(r.headers);
  std::vector<std::string> hops;
  // One header supplies the whole list. Entries of the two have no known order between them, and
  // the walk below depends on order.
  if (!xff.empty()) {
    hops.assign(xff.begin(), xff.end());
  } else {
    for (std::string_view e : fwd) {
      // An element without for= still takes a place. Leaving it out would let the walk step over
      // that hop to an entry further forward, which the client may have written.
      hops.push_back(ForwardedParam(e, "for").value_or("unknown"));
    }
  }

  if (!trusted.Contains(*peer)) {
    // all_of is true for an empty list, so a loopback peer without forwarding headers is local; a
    // single hop that is unreadable or not loopback makes it false.
    c.local = IsLoopback(*peer) &&
              std::all_of(hops.begin(), hops.end(), [](const std::string& h) {
                auto a = ParseAddress(h);
                return a && IsLoopback(*a);
              });
    return c;
  }

  c.viaProxy = true;
  c.local = true;
  // The client is the last address that is not itself a trusted proxy,
  // walking back from the peer: what a client wrote in front of the
  // proxy's own entry is not believed.
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    auto a = ParseAddress(*it);
    if (!a) {
      // "unknown" or an obfuscated name: the client cannot be told, so it
      // is known by that text alone.
      c.address = *it;
      break;
    }
    c.address = a->to_string();
    if (!trusted.Contains(*a)) break;
  }

  // The host and scheme the client used: the nearest proxy's word, the
  // last value.
  std::vector<std::string_view> xfh = ListValues(r.headers, "X-Forwarded-Host");
  std::vector<std::string_view> xfp =
      ListValues(r.headers, "X-Forwarded-Proto");
  std::optional<std::string> proto;
  if (!xfh.empty()) c.host = std::string(xfh.back());
  if (!xfp.empty()) proto = std::string(xfp.back());
  // Forwarded fills in only what the X-Forwarded headers left out, host and scheme each on its
  // own.
  if (!fwd.empty()) {
    if (!c.host) c.host = ForwardedParam(fwd.back(), "host");
    if (!proto) proto = ForwardedParam(fwd.back(), "proto");
  }
  // The proxy's word replaces overTLS: "http" gives false even when the proxy's own connection is
  // TLS.
  if (proto) c.https = http::EqualFold(*proto, "https");
  return c;
}

}  // namespace scribbet::auth
