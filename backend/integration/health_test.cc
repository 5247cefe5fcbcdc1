// /healthz through the built binary: it follows the data directory, writes
// no log line, and takes no other path from the front end.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/testing/support.h"
#include "backend/testing/unprivileged.h"

namespace scribbet::integration {
namespace {

namespace fs = std::filesystem;

struct Health : ServerProcess {
  std::string data = dir / "data";

  explicit Health(SpawnOptions o = {}) {
    fs::create_directories(dir / "frontend/dist");
    WriteFile(dir / "frontend/dist/index.html", "<!doctype html>\n");
    ::chmod(dir.path().c_str(), 0755);  // reachable by an unprivileged server
    Spawn(data, std::move(o));
  }
  Response Do(std::string_view method, std::string_view target) {
    return ParseResponse(Exchange(
        port,
        Request(method, target, port, std::nullopt, "Connection: close\r\n")));
  }
  // The log's messages after the start-up lines.
  std::vector<std::string> Log() {
    std::vector<std::string> all = LogMessages(proc->Stdout());
    while (!all.empty() && !all.front().starts_with("Server listening on"))
      all.erase(all.begin());
    if (!all.empty()) all.erase(all.begin());
    return all;
  }
};

TEST(HealthTest, FollowsTheDataDirectory) {
  Health s;
  ASSERT_TRUE(s.Up());
  Response missing = s.Do("GET", "/healthz");
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.body, "The data directory " + s.data +
                              " does not exist. Create it (mkdir -p " + s.data +
                              "), or start scribbet with --data-dir set to "
                              "the folder of your notes.\n");
  fs::create_directory(s.data);
  Response ok = s.Do("GET", "/healthz");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok\n");
  EXPECT_EQ(ok.Header("Content-Type").value_or(""),
            "text/plain; charset=utf-8");
  EXPECT_EQ(ok.Header("Cache-Control").value_or(""), "no-store");
  Response head = s.Do("HEAD", "/healthz?from=monitor");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length").value_or(""), "3");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(s.Do("POST", "/healthz").status, 405);
  EXPECT_EQ(s.Log(), std::vector<std::string>{});
}

// Only that one path: the rest is the front end's, as before.
TEST(HealthTest, OnlyThatPath) {
  Health s;
  ASSERT_TRUE(s.Up());
  for (const char* target :
       {"/healthz/", "/healthzx", "/Healthz", "/x/healthz"}) {
    Response r = s.Do("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
  Response moved = s.Do("GET", "//healthz");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location").value_or(""), "/healthz");
  EXPECT_EQ(s.Do("GET", "/").status, 200);
}

// A data directory the server's user may not open is unhealthy. Run as an
// unprivileged user, since root may open anything.
TEST(HealthTest, UnreadableDataDirectory) {
  Unprivileged user;
  ASSERT_FALSE(HasFailure());
  Health s(user.Options());
  fs::create_directory(s.data);
  ASSERT_EQ(::chmod(s.data.c_str(), 0), 0);
  ASSERT_TRUE(s.Up());
  Response r = s.Do("GET", "/healthz");
  ::chmod(s.data.c_str(), 0755);
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find(s.data + " cannot be read by " + user.name +
                        ", the user scribbet runs as (permission denied)"),
            std::string::npos)
      << r.body;
}

}  // namespace
}  // namespace scribbet::integration
