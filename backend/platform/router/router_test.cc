/*
 * Checks the router at three levels: path cleaning and redirect locations as plain functions,
 * templates through Compile and Match, and whole requests through a Router. The function and
 * template tests use literal tables, two of them backed by loops that build all strings over a
 * small alphabet, one length at a time. The request tests go through Serve, which runs one request
 * against a fresh recorder and hands back the answer. Handlers that record what reached them then
 * show which route was taken, or that none was.
 */
#include "backend/platform/router/router.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <string>
#include <vector>

#include "backend/platform/http/recorder.h"

namespace scribbet::router {
namespace {

// The rows pin down the corner cases: an empty path becomes "/", a missing leading slash is added,
// and ".." at the root stays there. A trailing slash survives cleaning, so "/a/b/.." gives "/a"
// but "/a/b/../" gives "/a/". A segment counts as special when it is exactly "." or "..", which is
// why "/a/.../b" and "/api/..md" stay as they are.
TEST(CanonicalPathTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"a/", "/a/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../api/a.md", "/api/a.md"},
      {"/api//a.md", "/api/a.md"},
      {"/api/./a.md", "/api/a.md"},
      {"/api/x/../a.md", "/api/a.md"},
      {"/api/../a.md", "/a.md"},
      {"/a/b/.", "/a/b"},
      {"/a/b/./", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/../..//b/", "/b/"},
      {"/a//b", "/a/b"},
      {"/./", "/"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/api/..md", "/api/..md"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CanonicalPath(c.in), c.want) << "in: " << c.in;
}

// Every string over the characters that matter, up to a length that covers
// all their combinations: cleaning is idempotent, gives a canonical path,
// and IsCanonical agrees with comparing against the cleaned form.
TEST(CanonicalPathTest, AgreesWithIsCanonicalExhaustively) {
  std::vector<std::string> level{""};
  // With three characters this checks 1 + 3 + 9 + ... + 2187 = 3280 strings, the empty one
  // included. The strings built in the last round are dropped unchecked.
  for (int len = 0; len <= 7; ++len) {
    std::vector<std::string> next;
    for (const auto& p : level) {
      std::string clean = CanonicalPath(p);
      ASSERT_EQ(IsCanonical(p), clean == p) << '"' << p << '"';
      ASSERT_TRUE(IsCanonical(clean)) << '"' << p << "\" -> \"" << clean << '"';
      ASSERT_EQ(CanonicalPath(clean), clean) << '"' << p << '"';
      for (char c : {'/', '.', 'a'}) next.push_back(p + c);
    }
    level = std::move(next);
  }
}

// The location comes from the cleaned path, and r.path is left unset. A space in the path turns
// into "%20" while the query is copied as it stands. hasQuery decides about the "?", not the
// query's text, so an empty but present query gives "/a/b?".
TEST(RedirectLocationTest, Table) {
  struct Case {
    std::string scheme, host, query;
    bool hasQuery;
    std::string cleaned, want;
  } cases[] = {
      {"", "", "", false, "/api/a.md", "/api/a.md"},
      {"", "", "v=2", true, "/api/a.md", "/api/a.md?v=2"},
      {"", "", "", true, "/a/b", "/a/b?"},
      {"", "", "a=%20&b=?", true, "/a b", "/a%20b?a=%20&b=?"},
      {"http", "example.com:8080", "", false, "/a.md",
       "http://example.com:8080/a.md"},
      {"http", "h", "x", true, "/", "http://h/?x"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.scheme = c.scheme;
    r.host = c.host;
    r.rawQuery = c.query;
    r.hasQuery = c.hasQuery;
    EXPECT_EQ(RedirectLocation(r, c.cleaned), c.want);
  }
}

// The rule of the API route: "/api/" then at least four characters that end
// in "md" and hold no line feed; characters are UTF-8 code points, each
// invalid byte one character.
TEST(TemplateTest, APIRule) {
  // The dot before "md" is unescaped and stands for one character of its own. "xymd" therefore
  // matches, with "x" for ".+" and "y" for ".".
  auto t = Template::Compile("/api/{filename:.+.md}");
  ASSERT_TRUE(t.Ok()) << t.Err().Message();
  // The row with a zero byte passes its length, 5 for "/api/" plus 4, because a std::string made
  // from the bare literal would end at the zero.
  struct Case {
    std::string path;
    bool match;
    std::string filename;
  } cases[] = {
      {"/api/a.md", true, "a.md"},
      {"/api/notes/x.md", true, "notes/x.md"},
      {"/api/xymd", true, "xymd"},
      {"/api/..md", true, "..md"},
      {"/api/a/b.md", true, "a/b.md"},
      {"/api/my notes.md", true, "my notes.md"},
      {"/api/a\rb.md", true, "a\rb.md"},
      {std::string("/api/\0.md", 9), true, std::string("\0.md", 4)},
      {"/api/\xC3\xA9.md", true, "\xC3\xA9.md"},
      {"/api/\xE2\x82md", true,
       "\xE2\x82md"},  // cut-off sequence: two characters
      {"/api/\xFF\xFEmd", true, "\xFF\xFEmd"},
      {"/api/a.md\r", false, ""},
      {"/api/.md", false, ""},
      {"/api/md", false, ""},
      {"/api/a.md/", false, ""},
      {"/api/A.MD", false, ""},
      {"/API/a.md", false, ""},
      {"/api/a.mdx", false, ""},
      {"/api", false, ""},
      {"/api/", false, ""},
      {"/api/a\nb.md", false, ""},
      {"/api/\n.md", false, ""},
      {"/api/\xC3\xA9md", false, ""},          // one character and "md"
      {"/api/\xF0\x9F\x93\x9Dmd", false, ""},  // one four-byte character
      {"/api/\xED\xA0\x80md", true,
       "\xED\xA0\x80md"},  // surrogate: three bytes
      {"/apix/a.md", false, ""},
      {"/index.html", false, ""},
  };
  for (const auto& c : cases) {
    // The pair put in beforehand tests both outcomes: a match must replace it, leaving just the
    // filename, and a miss must leave it in place.
    http::Vars vars{{"stale", "x"}};
    bool got = t->Match(c.path, &vars);
    EXPECT_EQ(got, c.match) << "path: " << c.path;
    if (got && c.match) {
      ASSERT_EQ(vars.size(), 1u);
      EXPECT_EQ(vars[0].first, "filename");
      EXPECT_EQ(vars[0].second, c.filename);
    } else {
      EXPECT_EQ(vars.size(), 1u) << "vars changed without a match";
    }
  }
}

// The same rule against an independent count of characters, for every rest
// of up to five bytes over an alphabet that holds the line feed, the
// carriage return, "/", the letters of "md", lead and continuation bytes of
// several lengths and a surrogate's lead.
TEST(TemplateTest, APIRuleExhaustively) {
  auto t = Template::Compile("/api/{filename:.+.md}");
  ASSERT_TRUE(t.Ok());
  // Thirteen bytes, so the longest round checks 13^5 = 371293 rests. As a std::string it does not
  // bring the literal's closing zero into the loop below.
  const std::string alphabet = "a.md\n\r/\xC3\xA9\xE2\x82\xED\xA0";
  auto chars = [](std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) {
      utf8proc_int32_t c;
      auto len = utf8proc_iterate(
          reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
          static_cast<utf8proc_ssize_t>(s.size() - i), &c);
      // utf8proc_iterate returns the length of the code point or a negative error. Stepping one
      // byte on an error counts each invalid byte by itself: "\xE2\x82md" gives 4, while
      // "\xC3\xA9md" gives 3.
      i += len > 0 ? static_cast<size_t>(len) : 1;
    }
    return n;
  };
  std::vector<std::string> level{""};
  for (int len = 0; len <= 5; ++len) {
    std::vector<std::string> next;
    for (const auto& rest : level) {
      bool want = chars(rest) >= 4 && rest.ends_with("md") &&
                  rest.find('\n') == std::string::npos;
      http::Vars vars;
      ASSERT_EQ(t->Match("/api/" + rest, &vars), want)
          << testing::PrintToString(rest);
      if (want) {
        ASSERT_EQ(vars[0].second, rest);
      }
      for (char c : alphabet) next.push_back(rest + c);
    }
    level = std::move(next);
  }
}

// Text outside the braces is literal, so "+" and "(" match themselves. "." takes one code point,
// ".*" may take nothing, and an escaped dot takes a real dot. The whole path has to be used up,
// which is why "/w/abc" fails against "ab".
TEST(TemplateTest, OtherSupportedForms) {
  struct Case {
    std::string tmpl, path;
    bool match;
    http::Vars vars;
  } cases[] = {
      {"/a+b(c)", "/a+b(c)", true, {}},
      {"/a+b(c)", "/aab(c)", false, {}},
      {"/u/{id:.}/{rest:.*}", "/u/7/", true, {{"id", "7"}, {"rest", ""}}},
      {"/u/{id:.}/{rest:.*}",
       "/u/\xC3\xA9/x/y",
       true,
       {{"id", "\xC3\xA9"}, {"rest", "x/y"}}},
      {"/u/{id:.}/{rest:.*}", "/u/78/x", false, {}},
      {"/v/{n:\\.+}x", "/v/...x", true, {{"n", "..."}}},
      {"/v/{n:\\.+}x", "/v/.a.x", false, {}},
      {"/v/{n:\\.+}x", "/v/x", false, {}},
      {"/w/{n:ab}", "/w/ab", true, {{"n", "ab"}}},
      {"/w/{n:ab}", "/w/abc", false, {}},
  };
  for (const auto& c : cases) {
    auto t = Template::Compile(c.tmpl);
    ASSERT_TRUE(t.Ok()) << c.tmpl << ": " << t.Err().Message();
    http::Vars vars;
    EXPECT_EQ(t->Match(c.path, &vars), c.match) << c.tmpl << " " << c.path;
    if (c.match) {
      EXPECT_EQ(vars, c.vars) << c.tmpl << " " << c.path;
    }
  }
}

// Among the refused forms are classes, groups, alternatives, lazy repeats, a name used twice and a
// second open-ended repeat, be it in one variable or across two. Refusing them at compile time
// keeps a template from matching something other than what its text says.
TEST(TemplateTest, RefusesWhatItCannotMatchExactly) {
  for (std::string tmpl : {
           "/{x}",          "/{x:[a-z]+}", "/{x:a|b}", "/{x:.+.+}",
           "/{x:.+}{y:.*}", "/{x:.?}",     "/{x:.+?}", "/{x:(a)}",
           "/{x:}",         "/{:a}",       "/{x-y:a}", "/{x:.",
           "/a}",           "/{x:\\d}",    "/{x:a\\}", "/{x:a}{x:b}",
           "/{x:+a}",       "/{x:a++}",    "/{x:^a$}", "/{x:a{2}}",
           "/\xFF{x:.+}",
       }) {
    auto t = Template::Compile(tmpl);
    EXPECT_FALSE(t.Ok()) << "accepted: " << tmpl;
    if (!t.Ok()) {
      EXPECT_NE(t.Err().Message().find(tmpl), std::string::npos);
    }
  }
}

// A handler that records the requests it saw.
class Recording final : public http::Handler {
 public:
  http::Awaitable<> ServeHTTP(http::ResponseWriter& w,
                              http::Request& r) override {
    // Path and variables are copied, since the request is a local of Serve and gone when a test
    // looks.
    paths.push_back(r.path);
    vars.push_back(r.vars);
    // A status that the router's own answers in these tests do not use, so 299 proves that a
    // handler ran.
    w.WriteHeader(299);
    co_return;
  }
  std::vector<std::string> paths;
  std::vector<http::Vars> vars;
};

// A body that notes whether anyone read it.
class WatchedBody final : public http::Body {
 public:
  http::Awaitable<http::ReadResult> Read(std::span<char>) override {
    read = true;
    co_return http::ReadResult{};
  }
  // A length above zero, so that the request looks as if it had a body worth reading.
  int64_t Length() const override { return 5; }
  bool read = false;
};

struct Served {
  http::ResponseRecorder w;
  bool bodyRead = false;
};

// Scheme and host keep their defaults, which is why the redirects expected below are bare paths.
Served Serve(Router& router, std::string method, std::string path,
             std::string query = "", bool hasQuery = false) {
  WatchedBody body;
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(query);
  r.hasQuery = hasQuery;
  r.body = &body;
  Served s;
  // The coroutine works on s.w and r, and r points at body. All are locals, so it must have
  // finished before this function returns.
  http::RunSync(router.ServeHTTP(s.w, r));
  s.bodyRead = body.read;
  return s;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registration returns something that tests true on refusal. The order matters: "/" is a
    // prefix of all canonical paths and the first match wins, so registered first it would leave
    // nothing for the template.
    ASSERT_FALSE(router.HandleTemplate("/api/{filename:.+.md}", api));
    ASSERT_FALSE(router.HandlePrefix("/", files));
  }
  // Declared before the router and so destroyed after it, because the router calls these very
  // objects.
  Recording api, files;
  Router router;
};

TEST_F(RouterTest, RedirectsEveryMethodWithoutRunningARoute) {
  struct Case {
    std::string path, query;
    bool hasQuery;
    std::string location;
  } cases[] = {
      {"/api//a.md", "", false, "/api/a.md"},
      {"/api/x/../a.md", "", false, "/api/a.md"},
      {"/../api/a.md", "", false, "/api/a.md"},
      {"/api/../a.md", "", false, "/a.md"},
      {"/api/./a.md", "v=2", true, "/api/a.md?v=2"},
      {"/a//b", "", true, "/a/b?"},
      {"//", "", false, "/"},
      {"/a/b/.", "", false, "/a/b"},
      {"/a/b/./", "", false, "/a/b/"},
      {"/api//my notes.md", "", false, "/api/my%20notes.md"},
      {"", "", false, "/"},
  };
  for (const auto& c : cases) {
    for (std::string method :
         {"GET", "HEAD", "PUT", "POST", "DELETE", "PATCH"}) {
      Served s = Serve(router, method, c.path, c.query, c.hasQuery);
      EXPECT_EQ(s.w.code, 301) << method << " " << c.path;
      EXPECT_EQ(s.w.headers.Get("Location").value_or("<none>"), c.location)
          << method << " " << c.path;
      EXPECT_EQ(s.w.body, "");
      EXPECT_FALSE(s.bodyRead) << method << " " << c.path;
    }
  }
  // The "/" route would have taken any of these 66 requests, had one got past the redirect.
  EXPECT_TRUE(api.paths.empty());
  EXPECT_TRUE(files.paths.empty());
}

TEST_F(RouterTest, SendsAPIPathsToTheAPIHandlerAndTheRestToTheFiles) {
  // The made-up method BREW shows that the choice of a route does not depend on the method.
  for (std::string method : {"GET", "PUT", "OPTIONS", "HEAD", "BREW"}) {
    Served s = Serve(router, method, "/api/notes/plan.md", "x=1", true);
    EXPECT_EQ(s.w.code, 299);
  }
  ASSERT_EQ(api.vars.size(), 5u);
  EXPECT_EQ(api.vars[0], (http::Vars{{"filename", "notes/plan.md"}}));

  // All of these are canonical, so none is redirected, and each just misses the template:
  // "/api/.md" has three characters after the prefix instead of four, for instance.
  for (std::string path : {"/", "/index.html", "/api", "/api/", "/api/a.md/",
                           "/api/.md", "/api/A.MD", "/api/a\nb.md"}) {
    Serve(router, "GET", path);
  }
  EXPECT_EQ(files.paths, (std::vector<std::string>{
                             "/", "/index.html", "/api", "/api/", "/api/a.md/",
                             "/api/.md", "/api/A.MD", "/api/a\nb.md"}));
  for (const auto& v : files.vars) EXPECT_TRUE(v.empty());
  EXPECT_EQ(api.paths.size(), 5u);
}

// "/a/b" fits both routes. The order of registration decides, not which pattern is more specific.
TEST(RouterOrderTest, FirstMatchWinsAndUnmatchedIs404) {
  Recording first, second;
  Router router;
  ASSERT_FALSE(router.HandlePrefix("/a", first));
  ASSERT_FALSE(router.HandleTemplate("/a/{x:.+}", second));
  Serve(router, "GET", "/a/b");
  EXPECT_EQ(first.paths.size(), 1u);
  EXPECT_TRUE(second.paths.empty());

  Served s = Serve(router, "GET", "/b");
  EXPECT_EQ(s.w.code, 404);
  EXPECT_EQ(s.w.body, "404 page not found\n");
  EXPECT_EQ(s.w.headers.Get("Content-Type").value_or(""),
            "text/plain; charset=utf-8");
}

// "/abc" would fit "[a-z]+", so the 404 shows that the refused template left nothing behind.
// HandlePrefix refuses braces even where they would form a valid template.
TEST(RouterOrderTest, RefusedRegistrationsAddNoRoute) {
  Recording h;
  Router router;
  EXPECT_TRUE(router.HandleTemplate("/{x:[a-z]+}", h));
  EXPECT_TRUE(router.HandlePrefix("/{x:a}", h));
  EXPECT_EQ(Serve(router, "GET", "/abc").w.code, 404);
  EXPECT_TRUE(h.paths.empty());
}

}  // namespace
}  // namespace scribbet::router
