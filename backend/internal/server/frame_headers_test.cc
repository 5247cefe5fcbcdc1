/*
 * Runs small handlers behind FrameHeaders and compares what a response recorder received with the
 * expected status, headers and body. The handlers differ in content type, in path and in how they
 * start the answer, since the headers have to be added on each of those routes. The two
 * classifying functions are also tested directly, with values just inside and just outside what
 * they accept.
 */
#include "backend/internal/server/frame_headers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "backend/platform/http/recorder.h"
#include "backend/testing/support.h"

namespace scribbet::server {
namespace {

TEST(FrameHeadersTest, IsHTML) {
  // The accepted values cover parameters, upper case and blanks on both sides of the type;
  // text/htmlx below shows that a mere prefix is not enough.
  for (const char* t : {"text/html", "text/html; charset=utf-8", "TEXT/HTML",
                        " text/html ;q=1"}) {
    EXPECT_TRUE(IsHTML(t)) << t;
  }
  for (const char* t : {"", "text/plain", "text/htmlx", "application/xhtml+xml",
                        "text/javascript; charset=utf-8"}) {
    EXPECT_FALSE(IsHTML(t)) << t;
  }
}

// Each way a handler can start its answer, with an HTML and another type.
TEST(FrameHeadersTest, AddedToHTMLAnswersOnly) {
  integration::TempDir dir;
  integration::WriteFile(dir / "f", "<p>file</p>");
  enum class Start { kWriteHeader, kWrite, kSendFile };
  struct Case {
    const char* type;  // nullptr: none set
    Start start;
    bool framed;
  };
  const Case cases[] = {
      {"text/html; charset=utf-8", Start::kWriteHeader, true},
      {"text/html; charset=utf-8", Start::kWrite, true},
      {"text/html; charset=utf-8", Start::kSendFile, true},
      {"text/css; charset=utf-8", Start::kWriteHeader, false},
      {"text/javascript; charset=utf-8", Start::kWrite, false},
      {"text/plain; charset=utf-8", Start::kSendFile, false},
      {nullptr, Start::kWrite, false},
  };
  for (const Case& c : cases) {
    // The coroutine uses c and dir by reference. RunSync finishes it within this pass of the loop,
    // while both and inner itself are still alive.
    http::HandlerFunc inner(
        [&](http::ResponseWriter& w, http::Request&) -> http::Awaitable<> {
          if (c.type != nullptr) w.Header().Set("Content-Type", c.type);
          // A header of the handler's own, which has to come through unchanged in number and place
          // whether or not the others are added.
          w.Header().Set("Last-Modified", "then");
          switch (c.start) {
            case Start::kWriteHeader:
              // An error status, to show that HTML error pages get the frame headers too.
              w.WriteHeader(404);
              co_await w.Write("body");
              break;
            case Start::kWrite:
              co_await w.Write("body");
              break;
            case Start::kSendFile: {
              int fd = ::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC);
              // 11 is the full length of "<p>file</p>".
              co_await w.SendFile(fd, 0, 11);
              ::close(fd);
              break;
            }
          }
          // Too late: the status is written.
          w.Header().Set("Content-Type", "text/html");
          // A second status must leave the first one standing: the check below still expects 404
          // or 200. The late Content-Type must not count either, so the case without a type
          // expects none in the list.
          w.WriteHeader(500);
        });
    FrameHeaders framed(inner);
    http::ResponseRecorder w;
    http::Request r;
    http::RunSync(framed.ServeHTTP(w, r));
    SCOPED_TRACE(c.type ? c.type : "no type");
    EXPECT_EQ(w.code, c.start == Start::kWriteHeader ? 404 : 200);
    // Comparing the whole list of names in order catches a missing, repeated or unexpected header,
    // which lookups by name would let through.
    std::vector<std::string> names;
    for (const auto& [k, v] : w.headers.Fields()) names.emplace_back(k);
    std::vector<std::string> want;
    if (c.type != nullptr) want.push_back("Content-Type");
    want.push_back("Last-Modified");
    if (c.framed) {
      for (const char* name :
           {"Content-Security-Policy", "X-Frame-Options",
            "X-Content-Type-Options", "Referrer-Policy", "Cache-Control"})
        want.push_back(name);
      EXPECT_EQ(w.headers.Get("Content-Security-Policy").value_or(""),
                "frame-ancestors 'self'");
      EXPECT_EQ(w.headers.Get("X-Frame-Options").value_or(""), "SAMEORIGIN");
      EXPECT_EQ(w.headers.Get("X-Content-Type-Options").value_or(""),
                "nosniff");
      EXPECT_EQ(w.headers.Get("Referrer-Policy").value_or(""), "same-origin");
      EXPECT_EQ(w.headers.Get("Cache-Control").value_or(""), "no-cache");
    }
    EXPECT_EQ(names, want);
    EXPECT_FALSE(w.body.empty());
  }
}

TEST(FrameHeadersTest, IsHashedAsset) {
  // The third hash contains a "-" itself, which works because the separator is looked for at a
  // fixed distance from the dot. The last name has its dot at 10, the smallest position allowed.
  for (const char* p :
       {"/assets/index-Ch8KUzUq.js", "/assets/index-CsD1quCN.css",
        "/assets/parse-worker-CfAie-EJ.js", "/assets/a-________.woff2"}) {
    EXPECT_TRUE(IsHashedAsset(p)) << p;
  }
  // Among these are a missing separator, a hash of seven characters, a dot inside the hash, an
  // empty extension and a subfolder. The name index-Ch8KUz.q.js has its "-" in the right place and
  // fails only on the characters of the hash.
  for (const char* p :
       {"/assets/app.js", "/index-Ch8KUzUq.js", "/assets/x/index-Ch8KUzUq.js",
        "/assets/indexCh8KUzUq.js", "/assets/index-Ch8KUzU.js",
        "/assets/index-Ch8KUz.q.js", "/assets/index-Ch8KUzUq.",
        "/assets/-Ch8KUzUq", "/assets/", "/sw.js", "/"}) {
    EXPECT_FALSE(IsHashedAsset(p)) << p;
  }
}

// A file of the build named by its content is kept for a year when it is
// served; what is not served (a 404) and every other file carries no such
// promise.
TEST(FrameHeadersTest, HashedAssetsAreImmutable) {
  struct Case {
    const char* path;
    int status;
    const char* cache;  // nullptr: none
  };
  const Case cases[] = {
      {"/assets/index-Ch8KUzUq.js", 200, "public, max-age=31536000, immutable"},
      {"/assets/index-Ch8KUzUq.js", 304, "public, max-age=31536000, immutable"},
      {"/assets/index-Ch8KUzUq.js", 404, nullptr},
      {"/assets/app.js", 200, nullptr},
      {"/sw.js", 200, nullptr},
  };
  for (const Case& c : cases) {
    http::HandlerFunc inner(
        [&](http::ResponseWriter& w, http::Request&) -> http::Awaitable<> {
          // A type other than HTML, so that the result depends on the path and the status alone.
          w.Header().Set("Content-Type", "text/javascript; charset=utf-8");
          w.WriteHeader(c.status);
          co_return;
        });
    FrameHeaders framed(inner);
    http::ResponseRecorder w;
    http::Request r;
    r.path = c.path;
    http::RunSync(framed.ServeHTTP(w, r));
    // The placeholder makes an absent header comparable, so a case without a promise fails if some
    // other Cache-Control turns up.
    EXPECT_EQ(w.headers.Get("Cache-Control").value_or("<none>"),
              c.cache ? c.cache : "<none>")
        << c.path << " " << c.status;
  }
}

}  // namespace
}  // namespace scribbet::server
