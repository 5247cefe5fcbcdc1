// The product's bounds seen from outside the built binary: saves streamed to
// disk and cut short, special files in the data directory, requests for host
// names the server does not know (DNS rebinding), the frame headers of the
// editor's pages, and temporary files left by saves that never finished.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/testing/support.h"

namespace scribbet::integration {
namespace {

namespace fs = std::filesystem;

// A running scribbet with data/ and a small front end in its directory.
struct Bounds : ServerProcess {
  std::string data = dir / "data";

  explicit Bounds(std::vector<std::string> env = {}, bool launch = true) {
    fs::create_directory(data);
    fs::create_directories(dir / "frontend/dist/assets");
    fs::create_directories(dir / "frontend/dist/docs");
    WriteFile(dir / "frontend/dist/index.html", "<!doctype html><p>editor\n");
    WriteFile(dir / "frontend/dist/assets/app.js", "console.log(1)\n");
    WriteFile(dir / "frontend/dist/assets/app.css", "p { margin: 0 }\n");
    WriteFile(dir / "frontend/dist/docs/a.txt", "a\n");
    env_ = std::move(env);
    if (launch) Launch();
  }
  void Launch() {
    SpawnOptions o;
    o.env = env_;
    Spawn(data, std::move(o));
  }

  std::string Head(std::string_view method, std::string_view target,
                   std::string_view host = "", std::string_view extra = "") {
    std::string req;
    req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ");
    if (host.empty()) {
      req.append("127.0.0.1:").append(std::to_string(port));
    } else {
      req.append(host);
    }
    return req.append("\r\n").append(extra);
  }
  Response Do(std::string_view method, std::string_view target,
              std::optional<std::string_view> body = std::nullopt,
              std::string_view host = "", std::string_view extra = "") {
    std::string req = Head(method, target, host, extra);
    if (body) {
      req.append("Content-Length: ")
          .append(std::to_string(body->size()))
          .append("\r\n\r\n")
          .append(*body);
    } else {
      req.append("\r\n");
    }
    return ParseResponse(Exchange(port, req));
  }

  // The names under data/, hidden ones included.
  std::set<std::string> Names() const { return TreeNames(data); }
  // Starts a PUT of a 4 MiB body on c, sends its first MiB and waits until
  // its temporary file shows: the save is in flight, its body half read.
  bool StartLargeSave(Conn& c) {
    return c.Send(Head("PUT", "/api/a.md") + "Content-Length: 4194304\r\n\r\n" +
                  std::string(1 << 20, 'n')) &&
           AwaitTemporaryFile();
  }
  // Waits until a save's temporary file shows in data/.
  bool AwaitTemporaryFile() const {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& n : Names())
        if (n.ends_with(".tmp")) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The log's messages after the start-up lines, once needle is among them.
  std::vector<std::string> LogUntil(std::string_view needle) {
    EXPECT_TRUE(proc->WaitForStdout(needle)) << proc->Stdout();
    std::vector<std::string> all = LogMessages(proc->Stdout());
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].starts_with("Server listening on")) {
        all.erase(all.begin(), all.begin() + static_cast<ptrdiff_t>(i) + 1);
        break;
      }
    }
    return all;
  }

 private:
  std::vector<std::string> env_;
};

// A save whose body stops after pieces of it were written to disk.
TEST(StreamedSaveTest, CutMidBodyLeavesTheOldDocumentAndNoTemporaryFile) {
  Bounds s;
  WriteFile(s.data + "/a.md", "old");
  ASSERT_TRUE(s.Up());
  {
    Conn c(s.port);
    ASSERT_TRUE(s.StartLargeSave(c)) << "the body is not streamed";
  }  // the client goes away
  EXPECT_EQ(
      s.LogUntil("Error reading request body"),
      (std::vector<std::string>{"PUT request for file: a.md",
                                "Error reading request body: unexpected EOF"}));
  EXPECT_EQ(ReadFile(s.data + "/a.md"), "old");
  EXPECT_EQ(s.Names(), std::set<std::string>{"a.md"});
}

// The body is judged before the folder: a body that does not arrive whole
// is a 400 even where the document could not be written.
TEST(StreamedSaveTest, BadBodyInAMissingFolderIs400) {
  Bounds s;
  ASSERT_TRUE(s.Up());
  for (size_t sent : {size_t{7}, size_t{1} << 20}) {
    Conn c(s.port);
    ASSERT_TRUE(c.Send(s.Head("PUT", "/api/nosub/a.md") +
                       "Content-Length: " + std::to_string(2 * sent) +
                       "\r\n\r\n" + std::string(sent, 'x')));
    c.ShutdownWrite();
    Response r = ParseResponse(c.ReadResponse(10s));
    EXPECT_EQ(r.status, 400) << sent;
    EXPECT_EQ(r.body, "{\"error\":\"invalid request body\"}\n");
  }
  // Whole, it is the folder's 500, with the document path in the cause.
  Response whole = s.Do("PUT", "/api/nosub/a.md", std::string(1 << 20, 'x'));
  EXPECT_EQ(whole.status, 500);
  EXPECT_EQ(whole.body, "{\"error\":\"failed to update file\"}\n");
  EXPECT_EQ(s.LogUntil("Error writing file"),
            (std::vector<std::string>{
                "PUT request for file: nosub/a.md",
                "Error reading request body: unexpected EOF",
                "PUT request for file: nosub/a.md",
                "Error reading request body: unexpected EOF",
                "PUT request for file: nosub/a.md",
                "Error writing file nosub/a.md: open " + s.data +
                    "/nosub/a.md: no such file or directory"}));
  EXPECT_TRUE(s.Names().empty());
}

// A FIFO and a link to /dev/zero are answered at once; each exchange has a
// deadline, so a server that waits on them or reads them without end fails
// the test instead of hanging it.
TEST(SpecialFileTest, AnsweredAtOnce) {
  Bounds s;
  ASSERT_EQ(::mkfifo((s.data + "/fifo.md").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", s.data + "/zero.md");
  WriteFile(s.data + "/a.md", "fine");
  ASSERT_TRUE(s.Up());
  struct Case {
    const char* method;
    const char* name;
    int status;
  };
  for (const Case& c :
       {Case{"GET", "fifo.md", 404}, Case{"PUT", "fifo.md", 500},
        Case{"GET", "zero.md", 404}, Case{"PUT", "zero.md", 500},
        Case{"GET", "fifo.md", 404}}) {
    std::optional<std::string_view> body;
    if (c.method == std::string_view("PUT")) body = "x";
    Response r = ParseResponse(
        Exchange(s.port,
                 s.Head(c.method, "/api/" + std::string(c.name)) +
                     (body ? "Content-Length: 1\r\n\r\nx" : "\r\n"),
                 3s));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.name;
  }
  EXPECT_EQ(s.Do("GET", "/api/a.md").body, "fine");
  const std::string fifo = "open " + s.data + "/fifo.md: not a regular file";
  const std::string zero = "open " + s.data + "/zero.md: not a regular file";
  EXPECT_EQ(s.LogUntil("GET request for file: a.md"),
            (std::vector<std::string>{
                "GET request for file: fifo.md",
                "Error reading file fifo.md: " + fifo + " (fifo)",
                "PUT request for file: fifo.md",
                "Error writing file fifo.md: " + fifo + " (fifo)",
                "GET request for file: zero.md",
                "Error reading file zero.md: " + zero + " (character device)",
                "PUT request for file: zero.md",
                "Error writing file zero.md: " + zero + " (character device)",
                "GET request for file: fifo.md",
                "Error reading file fifo.md: " + fifo + " (fifo)",
                "GET request for file: a.md"}));
  EXPECT_TRUE(fs::is_fifo(s.data + "/fifo.md"));
}

// The page of a rebinding attack: its own name, resolved to 127.0.0.1, in
// Host and in a matching Origin, and the browser's same-origin verdict.
TEST(RebindingTest, RefusedWhileKnownNamesPass) {
  Bounds s({"SCRIBBET_ALLOWED_HOSTS=notes.example, .team.example"});
  WriteFile(s.data + "/a.md", "mine");
  ASSERT_TRUE(s.Up());
  const std::string port = std::to_string(s.port);
  const std::string evil = "attacker.example:" + port;
  const std::string page =
      "Origin: http://" + evil + "\r\nSec-Fetch-Site: same-origin\r\n";
  for (const char* method : {"GET", "PUT", "DELETE"}) {
    std::optional<std::string_view> body;
    if (method == std::string_view("PUT")) body = "stolen";
    Response r = s.Do(method, "/api/a.md", body, evil, page);
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(r.Header("Content-Type").value_or(""),
              "text/plain; charset=utf-8");
    EXPECT_NE(r.body.find("SCRIBBET_ALLOWED_HOSTS=attacker.example"),
              std::string::npos)
        << r.body;
  }
  // The editor's page too.
  EXPECT_EQ(s.Do("GET", "/", std::nullopt, evil, page).status, 403);
  EXPECT_EQ(ReadFile(s.data + "/a.md"), "mine");

  int version = 0;
  for (std::string host :
       {"localhost", "127.0.0.1", "[::1]", "foo.localhost", "notes.example",
        "wiki.team.example", "Notes.Example."}) {
    host += ":" + port;
    const std::string self =
        "Origin: http://" + host + "\r\nSec-Fetch-Site: same-origin\r\n";
    // A string on the left: GCC 12 at -O3 warns falsely of an overlap in
    // "literal" + std::string.
    const std::string content = std::string("v") + std::to_string(++version);
    EXPECT_EQ(s.Do("PUT", "/api/a.md", content, host, self).status, 200)
        << host;
    Response got = s.Do("GET", "/api/a.md", std::nullopt, host, self);
    EXPECT_EQ(got.status, 200) << host;
    EXPECT_EQ(got.body, content) << host;
    EXPECT_EQ(s.Do("GET", "/", std::nullopt, host).status, 200) << host;
  }
  std::vector<std::string> log = s.LogUntil("GET request for file");
  std::vector<std::string> refused(log.begin(), log.begin() + 4);
  EXPECT_EQ(refused, std::vector<std::string>(
                         4, "Request refused for host: attacker.example"));
  EXPECT_EQ(log[4], "PUT request for file: a.md");
  EXPECT_NE(s.proc->Stdout().find("level=warning"), std::string::npos);
}

TEST(FramingTest, HeadersOnTheEditorsPagesOnly) {
  Bounds s;
  WriteFile(s.data + "/a.md", "<p>doc</p>");
  ASSERT_TRUE(s.Up());
  struct Case {
    const char* target;
    int status;
    bool framed;
  };
  for (const Case& c :
       {Case{"/", 200, true}, Case{"/docs/", 200, true},
        Case{"/assets/app.js", 200, false}, Case{"/assets/app.css", 200, false},
        Case{"/missing", 404, false}, Case{"/api/a.md", 200, false},
        Case{"/api/missing.md", 404, false}}) {
    Response r = s.Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Content-Security-Policy").value_or("<none>"),
              c.framed ? "frame-ancestors 'self'" : "<none>")
        << c.target;
    EXPECT_EQ(r.Header("X-Frame-Options").value_or("<none>"),
              c.framed ? "SAMEORIGIN" : "<none>")
        << c.target;
  }
}

void Age(const std::string& path, std::chrono::seconds age) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(LeftoverTest, OldTemporaryFilesAreRemovedAtStartYoungOnesKept) {
  Bounds s({}, false);
  fs::create_directory(s.data + "/sub");
  const std::set<std::string> kept = {"a.md", "sub",
                                      ".young.md.1111111111111111.tmp"};
  for (const std::string& name :
       {std::string("a.md"), std::string(".old.md.0123456789abcdef.tmp"),
        std::string("sub/.deep.md.fedcba9876543210.tmp"),
        std::string(".young.md.1111111111111111.tmp")}) {
    WriteFile(s.data + "/" + name, "x");
    Age(s.data + "/" + name, name.starts_with(".young")
                                 ? std::chrono::seconds(600)
                                 : std::chrono::seconds(7200));
  }
  s.Launch();
  ASSERT_TRUE(s.Up());
  ASSERT_TRUE(s.proc->WaitForStdout("Removed leftover temporary files"));
  std::vector<std::string> log = LogMessages(s.proc->Stdout());
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 4),
            (std::vector<std::string>{
                "Starting scribbet server",
                "Server starting on 127.0.0.1:" + std::to_string(s.port),
                "Server listening on 127.0.0.1:" + std::to_string(s.port),
                "Removed leftover temporary files of unfinished saves: 2"}));
  EXPECT_EQ(s.Names(), kept);
}

// A save still in flight when the shutdown runs out of time ends with the
// process, and leaves neither a changed document nor its temporary file.
TEST(LeftoverTest, ShutdownThatRunsOutOfTimeRemovesSavesInFlight) {
  Bounds s;
  WriteFile(s.data + "/a.md", "old");
  ASSERT_TRUE(s.Up());
  Conn c(s.port);
  ASSERT_TRUE(s.StartLargeSave(c));
  EXPECT_EQ(s.Stop(SIGTERM), 1);
  EXPECT_NE(s.proc->Stdout().find("context deadline exceeded"),
            std::string::npos);
  EXPECT_EQ(ReadFile(s.data + "/a.md"), "old");
  EXPECT_EQ(s.Names(), std::set<std::string>{"a.md"});
}

}  // namespace
}  // namespace scribbet::integration
