#pragma once

// A request router: every path is first made canonical (a 301 otherwise),
// then the first route whose rule matches runs with its variables attached.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/http/http.h"

namespace scribbet::router {

// The lexically cleaned form of a decoded request path: one "/" in front,
// runs of "/" collapsed, "." and ".." resolved, a trailing "/" kept.
std::string CleanPath(std::string_view path);

class Router final : public http::Handler {
 public:
  Router();
  ~Router() override;

  // A path template such as "/api/{filename:.+.md}": the whole path must
  // match; each {name:pattern} captures a route variable.
  void HandleTemplate(std::string_view tmpl, http::Handler& handler);
  // A path prefix: the path must begin with it.
  void HandlePrefix(std::string_view prefix, http::Handler& handler);

  http::Awaitable<> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  struct Route;
  std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace scribbet::router
