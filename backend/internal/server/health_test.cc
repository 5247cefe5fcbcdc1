/*
 * Calls the health check directly, without a network, and examines the recorded answer. One test
 * keeps a single handler while its data path goes from missing to folder to plain file; the other
 * tries methods it refuses. No rule on who may know causes is passed, so the full reason is
 * expected in the 503 bodies.
 */
#include "backend/internal/server/health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "backend/platform/http/recorder.h"
#include "backend/testing/support.h"

namespace scribbet::server {
namespace {

namespace fs = std::filesystem;

// Makes a fresh request and recorder for each call, so that nothing but the handler is carried
// over between answers.
http::ResponseRecorder Ask(HealthCheck& h, std::string method) {
  http::ResponseRecorder w;
  http::Request r;
  r.method = std::move(method);
  r.path = std::string(kHealthRoute);
  http::RunSync(h.ServeHTTP(w, r));
  return w;
}

std::string H(const http::ResponseRecorder& w, std::string_view name) {
  return std::string(w.headers.Get(name).value_or("<none>"));
}

// The answer follows the data directory from one request to the next.
TEST(HealthCheckTest, FollowsTheDataDirectory) {
  test::TempDir dir;
  // The path lies inside the temporary folder but is not created yet, which gives the first
  // request its missing directory.
  const std::string data = dir / "data";
  HealthCheck health(data);

  http::ResponseRecorder missing = Ask(health, "GET");
  EXPECT_EQ(missing.code, 503);
  EXPECT_EQ(missing.body, "The data directory " + data +
                              " does not exist. Create it (mkdir -p " + data +
                              "), or start scribbet with --data-dir set to "
                              "the folder of your notes.\n");
  EXPECT_EQ(H(missing, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(H(missing, "Cache-Control"), "no-store");
  EXPECT_EQ(H(missing, "Content-Length"), std::to_string(missing.body.size()));

  fs::create_directory(data);
  // HEAD expects the body as well: the handler writes the same answer for both methods, and the
  // recorder shows what was written.
  for (const char* method : {"GET", "HEAD"}) {
    http::ResponseRecorder ok = Ask(health, method);
    EXPECT_EQ(ok.code, 200) << method;
    EXPECT_EQ(ok.body, "ok\n") << method;
    EXPECT_EQ(H(ok, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(H(ok, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(H(ok, "Cache-Control"), "no-store");
    EXPECT_EQ(H(ok, "Content-Length"), "3");
  }

  fs::remove(data);
  test::WriteFile(data, "a file");
  http::ResponseRecorder file = Ask(health, "GET");
  EXPECT_EQ(file.code, 503);
  EXPECT_NE(file.body.find(data + " is not a folder"), std::string::npos)
      << file.body;
}

TEST(HealthCheckTest, OtherMethodsAre405) {
  test::TempDir dir;
  HealthCheck health(dir.path());
  // The folder exists here, so a 405 can come only from the method. The lower-case "get" is
  // refused because methods are compared with case.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
    http::ResponseRecorder w = Ask(health, method);
    EXPECT_EQ(w.code, 405) << method;
    EXPECT_EQ(H(w, "Allow"), "GET, HEAD") << method;
    EXPECT_EQ(w.body, "method not allowed\n") << method;
  }
}

}  // namespace
}  // namespace scribbet::server
