// The router's path rules against invariants and an independent model:
// CanonicalPath equals a plain segment-stack cleaning, is idempotent and
// canonical; IsCanonical agrees with it; a Location's escaped path
// (base::text::EscapePath) holds only allowed bytes and %XX escapes that
// decode back to the path; the API route matches a canonical path exactly
// when the rule for documents says so, and never hands out a filename with
// an empty, "." or ".." segment.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/base/text/path_escape.h"
#include "backend/platform/router/router.h"
#include "fuzz/check.h"

namespace {

using scribbet::fuzz::AsText;
using scribbet::fuzz::DecodeUtf8;
namespace router = scribbet::router;

// Cuts at each slash, so n slashes give n + 1 pieces, empty ones included: "/a/" yields "", "a",
// "". The pieces are views into s, whose storage must outlive them.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // Running one step past the last byte lets the final piece be pushed by the same branch.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Resolves segments on a stack, so "a/./b/../c/" is rooted, reduced to a and c, and returned as
// "/a/c/".
std::string ModelClean(std::string_view p) {
  if (p.empty()) return "/";
  // The stack holds views into this string, so it has to stay alive and unmodified until out is
  // built.
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::vector<std::string_view> stack;
  for (std::string_view seg : Split(rooted)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root has nothing to pop and is dropped, so "/../a" becomes "/a".
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : stack) out.append("/").append(seg);
  if (out.empty()) out = "/";
  // Only a literal final slash is kept: "/a/" stays as it is, but "/a/." becomes "/a". The root
  // already ends in one.
  if (rooted.back() == '/' && out != "/") out += '/';
  return out;
}

bool Unreserved(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9'))
    return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not what the Location writes
}

// Counts decoding steps, not bytes; the loop ends only if DecodeUtf8 returns at least 1 each time.
size_t CharCount(std::string_view s) {
  size_t n = 0;
  char32_t r;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeUtf8(s.substr(i), &r);
  return n;
}

// The dot before md is a pattern wildcard, so "abmd" passes as well as "a.md". Four characters are
// the least: one for .+, one for the wildcard, two for md. A wildcard does not match a newline.
bool ModelApiRule(std::string_view p) {
  if (!p.starts_with("/api/")) return false;
  std::string_view rest = p.substr(5);
  return rest.find('\n') == std::string_view::npos && rest.ends_with("md") &&
         CharCount(rest) >= 4;
}

const router::Template& ApiTemplate() {
  // Compiled on the first call and reused for later inputs.
  static const router::Template t = [] {
    auto compiled = router::Template::Compile("/api/{filename:.+.md}");
    FUZZ_CHECK(compiled.Ok());
    return compiled.Value();
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path = AsText(data, size);

  const std::string clean = router::CanonicalPath(path);
  FUZZ_CHECK(clean == ModelClean(path));
  FUZZ_CHECK(!clean.empty() && clean[0] == '/');
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  for (std::string_view seg : Split(clean))
    FUZZ_CHECK(seg != "." && seg != "..");
  FUZZ_CHECK(router::CanonicalPath(clean) == clean);
  FUZZ_CHECK(router::IsCanonical(clean));
  FUZZ_CHECK(router::IsCanonical(path) == (clean == path));

  const std::string loc = scribbet::base::text::EscapePath(path);
  std::string decoded;
  for (size_t i = 0; i < loc.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(loc[i]);
    if (c == '%') {
      FUZZ_CHECK(i + 2 < loc.size());
      int hi = HexValue(loc[i + 1]), lo = HexValue(loc[i + 2]);
      FUZZ_CHECK(hi >= 0 && lo >= 0);
      decoded += static_cast<char>(hi * 16 + lo);
      // An escape is accepted only where the raw byte is not allowed: "%41" decodes to 4 * 16 + 1
      // = 65, 'A', and fails.
      FUZZ_CHECK(!Unreserved(static_cast<unsigned char>(decoded.back())));
      i += 2;
    } else {
      FUZZ_CHECK(Unreserved(c));
      decoded += static_cast<char>(c);
    }
  }
  FUZZ_CHECK(decoded == path);

  if (router::IsCanonical(path)) {
    scribbet::http::Vars vars;
    bool matched = ApiTemplate().Match(path, &vars);
    FUZZ_CHECK(matched == ModelApiRule(path));
    if (matched) {
      FUZZ_CHECK(vars.size() == 1 && vars[0].first == "filename");
      std::string_view name = vars[0].second;
      FUZZ_CHECK(name == path.substr(5));
      // The name may span several segments. Ending in md, it has no trailing slash that would
      // leave an empty last piece.
      for (std::string_view seg : Split(name)) {
        FUZZ_CHECK(!seg.empty() && seg != "." && seg != "..");
      }
    }
  }
  return 0;
}
