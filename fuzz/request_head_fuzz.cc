// The request parser on arbitrary bytes, fed whole and fed in pieces cut
// where the input says: both must give the same request, the same body and
// the same verdict (a request must not parse differently because TCP split
// it elsewhere; only a rejection may come sooner or later). A request that
// passes never carries what the engine must refuse: a missing or doubled Host
// on HTTP/1.1, a Host that is no host and port, a Transfer-Encoding other
// than chunked, both Content-Length and Transfer-Encoding, different
// Content-Lengths, a control byte in the target, or a path that is not the
// decoding of the target's path.

#include <boost/beast/http/error.hpp>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/http/parser.h"
#include "fuzz/check.h"

namespace http = scribbet::http;
namespace beasthttp = boost::beast::http;
using scribbet::fuzz::AsText;

namespace {

enum class State { kIncomplete, kRejected, kHead, kDone };

struct Outcome {
  State state = State::kIncomplete;
  std::string reason;
  http::Request req;
  std::string body;
  bool keepAlive = false, chunked = false;
  bool operator==(const Outcome& o) const {
    const http::Request &a = req, &b = o.req;
    return state == o.state && reason == o.reason && body == o.body &&
           keepAlive == o.keepAlive && chunked == o.chunked &&
           a.method == b.method && a.target == b.target && a.path == b.path &&
           a.rawPath == b.rawPath && a.rawQuery == b.rawQuery &&
           a.hasQuery == b.hasQuery && a.scheme == b.scheme &&
           a.host == b.host && a.versionMajor == b.versionMajor &&
           a.versionMinor == b.versionMinor &&
           a.headers.Fields() == b.headers.Fields();
  }
};

// Parses in, making more of it visible at each cut (all of it at the end),
// the way bytes arrive from a socket.
Outcome Run(std::string_view in, const std::vector<size_t>& cuts) {
  Outcome out;
  http::internal::RequestParser p(out.req);
  size_t off = 0, avail = 0, nextCut = 0;
  auto more = [&] {
    if (avail == in.size()) return false;
    avail = nextCut < cuts.size() ? std::max(avail + 1, cuts[nextCut++])
                                  : in.size();
    avail = std::min(avail, in.size());
    return true;
  };
  more();
  bool inHead = true;
  char sink[37];  // odd and small, to cut bodies and chunks anywhere
  for (size_t guard = 0; guard < 4 * in.size() + 64; ++guard) {
    if (!inHead && p.is_done()) {
      out.state = State::kDone;
      break;
    }
    p.SetSink(std::span<char>(sink, sizeof sink));
    boost::system::error_code ec;
    size_t n =
        avail > off
            ? p.put(boost::asio::buffer(in.data() + off, avail - off), ec)
            : (ec = beasthttp::error::need_more, 0);
    off += n;
    out.body.append(sink, p.SinkUsed());
    if (ec == beasthttp::error::need_more ||
        (!ec && n == 0 && p.SinkUsed() == 0)) {
      if (!more()) break;
      continue;
    }
    if (ec) {
      out.state = State::kRejected;
      out.reason = p.Reason(ec);
      return out;
    }
    if (inHead && p.is_header_done()) {
      inHead = false;
      out.state = State::kHead;
      out.keepAlive = p.keep_alive();
      out.chunked = p.chunked();
    }
  }
  if (!inHead && p.is_done()) out.state = State::kDone;
  return out;
}

std::string Describe(const Outcome& o) {
  static const char* kStates[] = {"incomplete", "rejected", "head", "done"};
  std::string s = kStates[static_cast<int>(o.state)];
  s += " reason=\"" + o.reason + "\" method=\"" + o.req.method +
       "\" target=\"" + o.req.target + "\" path=\"" + o.req.path +
       "\" fields=" + std::to_string(o.req.headers.Fields().size()) +
       " body=" + std::to_string(o.body.size()) +
       (o.keepAlive ? " keep-alive" : "") + (o.chunked ? " chunked" : "");
  return s;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || Hex(s[i + 1]) < 0 || Hex(s[i + 2]) < 0)
      return std::nullopt;
    out += static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2]));
    i += 2;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

// What a host and port may hold, looser than the grammar: outside brackets
// only name characters and well-formed escapes, then at most one ":" and
// digits; within them only what addresses are written with.
bool PlausibleHost(std::string_view h) {
  size_t end = 0;
  if (!h.empty() && h[0] == '[') {
    end = h.find(']');
    if (end == std::string_view::npos) return false;
    for (char c : h.substr(1, end - 1)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) &&
          std::string_view(":.-_~!$&'()*+,;=").find(c) ==
              std::string_view::npos)
        return false;
    }
    ++end;
  } else {
    end = std::min(h.find(':'), h.size());
    for (size_t i = 0; i < end; ++i) {
      char c = h[i];
      if (c == '%') {
        if (i + 2 >= end || Hex(h[i + 1]) < 0 || Hex(h[i + 2]) < 0)
          return false;
        i += 2;
      } else if (!std::isalnum(static_cast<unsigned char>(c)) &&
                 std::string_view("-._~!$&'()*+,;=").find(c) ==
                     std::string_view::npos) {
        return false;
      }
    }
  }
  std::string_view port = h.substr(end);
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void CheckAccepted(const Outcome& o) {
  const http::Request& r = o.req;
  FUZZ_CHECK(!r.method.empty() && r.versionMajor == 1);
  if (r.versionMinor >= 1) FUZZ_CHECK(r.headers.Count("Host") == 1);
  if (auto host = r.headers.Get("Host")) FUZZ_CHECK(PlausibleHost(*host));
  if (!r.host.empty()) FUZZ_CHECK(PlausibleHost(r.host));
  for (std::string_view te : r.headers.Values("Transfer-Encoding")) {
    FUZZ_CHECK(EqualFold(te, "chunked"));
  }
  auto lengths = r.headers.Values("Content-Length");
  if (o.chunked) FUZZ_CHECK(lengths.empty());
  // Several Content-Length fields must agree on one number ("2" and "02" do).
  auto number = [](std::string_view v) {
    std::string digits;
    for (char c : v) {
      if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
    }
    return digits;
  };
  for (std::string_view cl : lengths)
    FUZZ_CHECK(number(cl) == number(lengths[0]));
  for (char c : r.target) {
    unsigned char u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u > 0x20 && u != 0x7F);
  }
  if (r.target == "*") {
    FUZZ_CHECK(r.method == "OPTIONS");
    return;
  }
  auto decoded = PercentDecode(r.rawPath);
  FUZZ_CHECK(decoded.has_value() && *decoded == r.path);
  std::string tail = r.rawPath + (r.hasQuery ? "?" + r.rawQuery : "");
  FUZZ_CHECK(std::string_view(r.target).ends_with(tail));
  if (r.target[0] == '/') {
    FUZZ_CHECK(tail == r.target && r.scheme.empty() && r.host.empty());
  } else {
    FUZZ_CHECK(!r.scheme.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 64 * 1024) return 0;
  // The first byte chooses the cut points: every k-th byte.
  size_t step = 1 + data[0] % 16;
  std::string_view in = AsText(data + 1, size - 1);
  std::vector<size_t> cuts;
  for (size_t c = step; c < in.size(); c += step) cuts.push_back(c);

  Outcome whole = Run(in, {});
  Outcome pieces = Run(in, cuts);
  // Beast may reject a bad request line before the head is complete, or only
  // once it is: a verdict still pending on one side is not a difference, and
  // a head still incomplete on both sides has decided nothing.
  if (whole.state == State::kIncomplete && pieces.state == State::kIncomplete)
    return 0;
  if ((whole.state == State::kIncomplete) !=
      (pieces.state == State::kIncomplete)) {
    const Outcome& decided = whole.state == State::kIncomplete ? pieces : whole;
    FUZZ_CHECK(decided.state == State::kRejected);
    return 0;
  }
  if (!(whole == pieces)) {
    std::fprintf(stderr, "whole:  %s\npieces: %s\n", Describe(whole).c_str(),
                 Describe(pieces).c_str());
  }
  FUZZ_CHECK(whole == pieces);
  if (whole.state == State::kHead || whole.state == State::kDone)
    CheckAccepted(whole);
  return 0;
}
