/*
 * Brings request paths to one canonical form, compiles path templates, and sends each request to
 * the first registered route that matches. Compile flattens a template into items of one character
 * each and works out once the literal bytes at both ends; Match compares those ends as bytes and
 * walks only the items between them. ServeHTTP redirects before it tries a route, so handlers see
 * canonical paths alone. It reads routes_ without a lock, so registration has to be finished
 * before requests are served.
 */
#include "backend/platform/router/router.h"

#include <array>
#include <utility>

#include "backend/platform/base/text/path_escape.h"
#include "backend/platform/base/text/utf8.h"

namespace scribbet::router {

namespace {

using base::text::ValidUtf8;

// The byte length of the character at the start of s (non-empty): a valid
// UTF-8 sequence, or one byte that is not part of one.
size_t CharLen(std::string_view s) { return base::text::DecodeRune(s).size; }

bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

bool Punct(char c) { return c > ' ' && c < 0x7F && !NameChar(c); }

base::Error Unsupported(std::string_view text, std::string_view why) {
  return base::Error(
      base::ErrorKind::kInvalid,
      "router: template \"" + std::string(text) + "\": " + std::string(why));
}

}  // namespace

// Builds the result segment by segment; until the last step, out ends in "/" only while it is the
// bare root. "/a//b/../c/" grows to "/a", then "/a/b", is cut back to "/a", becomes "/a/c" and at
// the end regains its slash.
std::string CanonicalPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string out;
  out.reserve(p.size() + 1);
  out.push_back('/');
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '/') {
      ++i;
      continue;
    }
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      size_t k = out.rfind('/');
      out.resize(k == 0 ? 1 : k);
    } else if (seg != ".") {
      if (out.size() > 1) out.push_back('/');
      out.append(seg);
    }
    i = j;
  }
  // The slash depends on the input's last byte alone, so "/a/b/.." gives "/a"; the size test keeps
  // the root from becoming "//".
  if (p.back() == '/' && out.size() > 1) out.push_back('/');
  return out;
}

bool IsCanonical(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (size_t i = 1; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if ((seg.empty() && j != p.size()) || seg == "." || seg == "..")
      return false;
    i = j + 1;
  }
  return true;
}

std::string RedirectLocation(const http::Request& r, std::string_view cleaned) {
  std::string loc;
  if (!r.scheme.empty()) loc = r.scheme + "://" + r.host;
  // A path from CanonicalPath begins with a single "/"; with two and no scheme, a client would
  // take the next segment for a host.
  base::text::AppendEscapedPath(loc, cleaned);
  if (r.hasQuery) {
    loc += '?';
    loc += r.rawQuery;
  }
  return loc;
}

// "/api/{filename:.+.md}" becomes nine items: five literals, the wildcard that repeats, a second
// wildcard, "m" and "d". So repeat_ is 5, the variable's span is [5, 9), head_ is "/api/" and
// tail_ is "md"; the dot before "md" is unescaped, hence a wildcard and not part of the tail.
base::Result<Template> Template::Compile(std::string_view text) {
  if (!ValidUtf8(text)) return Unsupported(text, "not valid UTF-8");
  Template t;
  auto literal = [&](std::string_view ch) {
    t.items_.push_back(Item{std::string(ch)});
  };
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '}') return Unsupported(text, "unmatched \"}\"");
    if (c != '{') {
      size_t len = CharLen(text.substr(i));
      literal(text.substr(i, len));
      i += len;
      continue;
    }
    size_t close = text.find('}', i);
    if (close == std::string_view::npos)
      return Unsupported(text, "unmatched \"{\"");
    std::string_view var = text.substr(i + 1, close - i - 1);
    size_t colon = var.find(':');
    if (colon == std::string_view::npos) {
      return Unsupported(text, "a variable needs a pattern: {name:pattern}");
    }
    std::string_view name = var.substr(0, colon);
    std::string_view pattern = var.substr(colon + 1);
    if (name.empty()) return Unsupported(text, "empty variable name");
    for (char n : name) {
      if (!NameChar(n)) return Unsupported(text, "bad variable name");
    }
    for (const auto& other : t.names_) {
      if (other == name) return Unsupported(text, "variable named twice");
    }
    if (pattern.find('{') != std::string_view::npos) {
      return Unsupported(text, "braces inside a pattern");
    }
    if (pattern.empty()) return Unsupported(text, "empty pattern");
    // Match keeps the variables' bounds in arrays of kMaxVars entries, which a longer list would
    // overrun.
    if (t.names_.size() == kMaxVars)
      return Unsupported(text, "too many variables");
    size_t first = t.items_.size();
    // False at the start of each variable, so a quantifier cannot reach back to an item outside
    // the braces, and false again after a quantifier, so "a++" is refused.
    bool quantifiable = false;  // whether the last item may take a quantifier
    for (size_t k = 0; k < pattern.size();) {
      char p = pattern[k];
      if (p == '+' || p == '*') {
        if (!quantifiable) return Unsupported(text, "misplaced quantifier");
        if (t.repeat_ >= 0) {
          return Unsupported(text, "more than one repeated item");
        }
        t.repeat_ = static_cast<int>(t.items_.size() - 1);
        t.minRepeat_ = p == '+' ? 1 : 0;
        quantifiable = false;
        ++k;
      } else if (p == '.') {
        t.items_.push_back(Item{});
        quantifiable = true;
        ++k;
      } else if (p == '\\') {
        if (k + 1 >= pattern.size() || !Punct(pattern[k + 1])) {
          return Unsupported(text, "unsupported escape");
        }
        literal(pattern.substr(k + 1, 1));
        quantifiable = true;
        k += 2;
      } else if (std::string_view("?|()[]^$").find(p) !=
                 std::string_view::npos) {
        return Unsupported(
            text, std::string("unsupported \"") + p + "\" in a pattern");
      } else {
        size_t len = CharLen(pattern.substr(k));
        literal(pattern.substr(k, len));
        quantifiable = true;
        k += len;
      }
    }
    t.names_.emplace_back(name);
    t.spans_.push_back(Span{first, t.items_.size()});
    i = close + 1;
  }
  // The fixed literal characters at both ends, tested as bytes first.
  auto fixedLit = [&](size_t j) {
    return !t.items_[j].lit.empty() && static_cast<int>(j) != t.repeat_;
  };
  size_t size = t.items_.size();
  t.fromStart_.push_back(0);
  while (t.headItems_ < size && fixedLit(t.headItems_)) {
    t.head_ += t.items_[t.headItems_++].lit;
    t.fromStart_.push_back(t.head_.size());
  }
  t.fromEnd_.push_back(0);
  // The item at headItems_ is not a fixed literal here, so it stops the loop before the tail meets
  // the head. In an all-literal template nothing would, and the index would wrap below zero.
  if (t.headItems_ < size) {
    while (fixedLit(size - 1 - t.tailItems_)) {
      t.tail_.insert(0, t.items_[size - 1 - t.tailItems_++].lit);
      t.fromEnd_.insert(t.fromEnd_.begin(), t.tail_.size());
    }
  }
  return t;
}

bool Template::Match(std::string_view path, http::Vars* vars) const {
  // The literal characters at both ends are tested as bytes: text that is
  // valid UTF-8 and found at either end of the path is made of the same
  // characters there, whatever the path holds around it.
  if (!path.starts_with(head_) || !path.ends_with(tail_)) return false;
  const size_t size = items_.size();
  const size_t tailFrom = size - tailItems_;
  if (headItems_ == size) {
    if (path.size() != head_.size()) return false;
  } else if (path.size() < head_.size() + tail_.size()) {
    // Head and tail may not share bytes: "aa{x:.*}aa" needs four, though "aaa" both starts and
    // ends with "aa".
    return false;
  }
  std::array<size_t, kMaxVars> begin{}, end{};
  auto at = [&](size_t j, size_t* out) {
    if (j <= headItems_) {
      *out = fromStart_[j];
    } else if (j >= tailFrom) {
      *out = path.size() - fromEnd_[j - tailFrom];
    }
  };
  // Bounds in the head or tail, or on their edges, come from the offset tables; the walk below
  // fills in those inside the middle.
  for (size_t s = 0; s < spans_.size(); ++s) {
    at(spans_[s].first, &begin[s]);
    at(spans_[s].last, &end[s]);
  }

  if (headItems_ < size) {
    std::string_view mid =
        path.substr(head_.size(), path.size() - head_.size() - tail_.size());
    // In ASCII text every byte is a character, which spares the decoding.
    bool ascii = true;
    for (char c : mid) ascii &= static_cast<unsigned char>(c) < 0x80;
    size_t n = ascii ? mid.size() : base::text::RuneCount(mid);
    // At most one item repeats, so the character count alone settles how many it takes, with no
    // backtracking. For "/api/{filename:.+.md}" and "/api/x.md", mid is "x.", n is 2 and fixed is
    // 7 - 5 - 1 = 1, so the repeated item takes 1.
    size_t fixed = tailFrom - headItems_ - (repeat_ >= 0 ? 1 : 0);
    if (repeat_ >= 0 ? n < fixed + minRepeat_ : n != fixed) return false;
    size_t middle = n - fixed;  // characters taken by the repeated item

    size_t pos = 0;
    for (size_t j = headItems_; j < tailFrom; ++j) {
      for (size_t s = 0; s < spans_.size(); ++s) {
        if (spans_[s].first == j) begin[s] = head_.size() + pos;
        if (spans_[s].last == j) end[s] = head_.size() + pos;
      }
      const std::string& lit = items_[j].lit;
      size_t count = static_cast<int>(j) == repeat_ ? middle : 1;
      if (ascii) {
        if (lit.empty()) {
          if (mid.substr(pos, count).find('\n') != std::string_view::npos)
            return false;
        } else {
          // The template is valid UTF-8, so a literal of several bytes is a non-ASCII character
          // and cannot occur in ASCII text; repeated zero times, it still matches.
          if (lit.size() != 1 && count > 0) return false;
          for (size_t k = 0; k < count; ++k) {
            if (mid[pos + k] != lit[0]) return false;
          }
        }
        pos += count;
        continue;
      }
      for (size_t k = 0; k < count; ++k) {
        size_t len = CharLen(mid.substr(pos));
        if (lit.empty() ? mid[pos] == '\n' : mid.compare(pos, len, lit) != 0)
          return false;
        pos += len;
      }
    }
  }
  vars->resize(spans_.size());
  for (size_t s = 0; s < spans_.size(); ++s) {
    (*vars)[s].first.assign(names_[s]);
    (*vars)[s].second.assign(path.substr(begin[s], end[s] - begin[s]));
  }
  return true;
}

// The handler is held by reference and has to outlive the router.
struct Router::Route {
  bool prefix;
  std::string text;
  Template tmpl;  // for a template route
  http::Handler& handler;
};

// Defined here, where Route is complete, because the vector of unique_ptr<Route> needs that to
// destroy its elements.
Router::Router() = default;
Router::~Router() = default;

base::Error Router::HandleTemplate(std::string_view tmpl,
                                   http::Handler& handler) {
  auto t = Template::Compile(tmpl);
  if (!t.Ok()) return t.Err();
  routes_.push_back(std::make_unique<Route>(
      Route{false, std::string(tmpl), std::move(t.Value()), handler}));
  return {};
}

base::Error Router::HandlePrefix(std::string_view prefix,
                                 http::Handler& handler) {
  // The prefix is later compared as bytes, with no regard to segments: "/img" also takes "/imgs",
  // while "/img/" does not. A prefix such as "/a//b" matches nothing, since such paths are
  // redirected first.
  if (!ValidUtf8(prefix) ||
      prefix.find_first_of("{}") != std::string_view::npos) {
    return base::Error(base::ErrorKind::kInvalid,
                       "router: prefix \"" + std::string(prefix) +
                           "\": only literal UTF-8 text is supported");
  }
  routes_.push_back(
      std::make_unique<Route>(Route{true, std::string(prefix), {}, handler}));
  return {};
}

// w and r are references used across co_await, so the caller has to keep both alive until the
// coroutine ends.
http::Awaitable<> Router::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (!IsCanonical(r.path)) {
    w.Header().Set("Location", RedirectLocation(r, CanonicalPath(r.path)));
    w.WriteHeader(301);
    co_return;
  }
  for (const auto& route : routes_) {
    if (route->prefix) {
      if (!r.path.starts_with(route->text)) continue;
      // A failed Match leaves vars as they were, so without this a prefix route's handler would
      // see whatever the request held before.
      r.vars.clear();
    } else if (!route->tmpl.Match(r.path, &r.vars)) {
      continue;
    }
    co_await route->handler.ServeHTTP(w, r);
    co_return;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  // A failed send means the client has gone; there is no one to tell.
  static_cast<void>(co_await w.Write("404 page not found\n"));
}

}  // namespace scribbet::router
