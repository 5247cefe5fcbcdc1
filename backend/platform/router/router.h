#pragma once

// A request router: every path is first made canonical (a 301 otherwise),
// then the first route whose rule matches runs with its variables attached.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/base/error.h"
#include "backend/platform/http/http.h"

namespace scribbet::router {

// The canonical form of a decoded request path, by lexical processing
// alone: one "/" in front, runs of "/" collapsed, "." and ".." resolved, a
// trailing "/" kept, since it tells a directory's page from a file. (A file
// path drops it: base::CleanFilePath.)
std::string CanonicalPath(std::string_view path);

// Whether path equals CanonicalPath(path); allocates nothing.
bool IsCanonical(std::string_view path);

// The Location of the redirect of r to the canonical path: scheme://host of
// an absolute-form target, the path escaped by base::text::EscapePath, and
// "?" plus the raw query when the target had a "?".
std::string RedirectLocation(const http::Request& r, std::string_view cleaned);

// A compiled path template. Literal text matches itself; "{name:pattern}"
// captures a variable. Characters are UTF-8 code points, each byte that is
// not part of a valid sequence counting as one. Patterns are a small regular
// expression subset: literal characters, "\" before a punctuation character,
// "." (any character but the line feed), and at most one "+" or "*" in the
// whole template, which keeps every match unique and linear in time.
class Template {
 public:
  // Fails, naming the fault, on syntax outside that subset.
  static base::Result<Template> Compile(std::string_view text);

  // Whether the whole path matches; on a match, the variables in order of
  // appearance are stored in vars (replacing its contents), else vars is
  // left alone.
  bool Match(std::string_view path, http::Vars* vars) const;

  const std::vector<std::string>& Names() const { return names_; }

 private:
  static constexpr size_t kMaxVars = 8;

  // One character of the expanded template: a literal character (its bytes)
  // or, when lit is empty, the wildcard ".".
  struct Item {
    std::string lit;
  };
  struct Span {
    size_t first, last;  // the variable is made of items [first, last)
  };

  std::vector<Item> items_;
  std::vector<std::string> names_;
  std::vector<Span> spans_;
  int repeat_ = -1;       // index of the item with "+" or "*", or -1
  size_t minRepeat_ = 0;  // 1 for "+", 0 for "*"
  // The leading and trailing characters that are plain literals, as bytes
  // every match begins and ends with. When the template has nothing else,
  // headItems_ covers all of it and the tail is empty.
  size_t headItems_ = 0, tailItems_ = 0;
  std::string head_, tail_;
  std::vector<size_t> fromStart_;  // byte offset of item j <= headItems_
  std::vector<size_t> fromEnd_;  // bytes from item size-tailItems_+i to the end
};

class Router final : public http::Handler {
 public:
  Router();
  ~Router() override;

  // A path template such as "/api/{filename:.+.md}": the whole path must
  // match; each {name:pattern} captures a route variable. A template outside
  // the supported syntax is refused with an error and not registered.
  [[nodiscard]] base::Error HandleTemplate(std::string_view tmpl,
                                           http::Handler& handler);
  // A path prefix, literal text: the path must begin with it.
  [[nodiscard]] base::Error HandlePrefix(std::string_view prefix,
                                         http::Handler& handler);

  // Answers 301 for a path that is not canonical, else runs the first
  // matching route; 404 when none matches.
  http::Awaitable<> ServeHTTP(http::ResponseWriter& w,
                              http::Request& r) override;

 private:
  struct Route;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace scribbet::router
