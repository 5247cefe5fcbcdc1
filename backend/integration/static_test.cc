// The front end's files as a browser sees them through the built binary:
// redirects, index pages, listings, content types, validation and ranges.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/testing/support.h"
#include "backend/testing/unprivileged.h"

namespace scribbet::integration {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Tue, 14 Nov 2023 22:13:20 GMT
constexpr time_t kMtime = 1700000000;
// The same instant as kMtime in the form HTTP dates take, so that what Touch sets can be compared
// as header text.
const std::string kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";
// One second earlier than kMtime. HTTP dates count whole seconds, so this is the closest date at
// which a touched file counts as changed since.
const std::string kBefore = "Tue, 14 Nov 2023 22:13:19 GMT";

// Test data in which a slice taken from the wrong offset shows. As 7 and 26 share no factor, a run
// of 26 bytes holds 26 different letters, and i / 26 shifts the next run by one: byte 0 is 'a',
// byte 1 is 'h', and byte 26 gives (182 + 1) % 26 = 1, so 'b' and not 'a' again. The sequence
// repeats after 676 bytes.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

using HeaderList = std::initializer_list<std::pair<std::string, std::string>>;

// Gives a test its own directory tree and its own server process on its own port, so a test may
// rename, remove or add files without disturbing another.
class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data");
    fs::create_directories(Dist("assets"));
    fs::create_directories(Dist("docs/sub"));
    fs::create_directories(Dist("sub"));
    WriteFile(Dist("index.html"),
              "<!doctype html><script src=\"assets/app.js\"></script>\n");
    WriteFile(Dist("sub/index.html"), "sub index\n");
    WriteFile(Dist("assets/app.js"), "console.log('hi')\n");
    // Differs from app.js in case alone, so the tree needs a file system that tells the two names
    // apart.
    WriteFile(Dist("assets/app.JS"), "console.log('HI')\n");
    WriteFile(Dist("assets/style.css"), "body { margin: 0 }\n");
    WriteFile(Dist("hundred.txt"), Pattern(100));
    WriteFile(Dist("notes"), "just some words\n");
    // No extension, and a newline before the markup: the HTML type expected for it has to come
    // from the content.
    WriteFile(Dist("page"), "\n<html><body>hi</body></html>");
    // The s suffix keeps the NUL bytes. As a plain C string the literal would end at the first of
    // them.
    WriteFile(Dist("image"), "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01"s);
    WriteFile(Dist("blob"), "\x00\x01\x02\x03\x04"s);
    WriteFile(Dist("empty"), "");
    WriteFile(Dist(".env"), "TOKEN=1\n");
    WriteFile(Dist("docs/a b.txt"), "a");
    WriteFile(Dist("docs/c:d"), "c");
    WriteFile(Dist("docs/.hidden"), "h");
    // The name holds characters that need escaping in HTML text, in a URL or in both; the Listing
    // test spells out the two forms.
    WriteFile(Dist("docs/<b>&'q'.txt"), "b");
    // Dates are set after all the files are written, because adding an entry to docs would move
    // that directory's own modification time on again.
    for (const char* p :
         {"index.html", "assets/app.js", "hundred.txt", "docs"}) {
      Touch(Dist(p), kMtime);
    }
    Start();
  }

  std::string Dist(std::string_view rel) const {
    return dir_ / ("frontend/dist/" + std::string(rel));
  }

  // The port is picked before the server binds it, so another process may take it in between. An
  // attempt that is not listening within 10 seconds is dropped and the next one takes a new port,
  // five at most. FAIL returns from this function alone, but a fatal failure during SetUp makes
  // GoogleTest skip the test body.
  void Start() {
    SpawnOptions o;
    // The server finds frontend/dist relative to the folder it is started in, so this is what
    // points it at the test's tree.
    o.cwd = dir_.path();
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      proc_.emplace(Process::Start({"--port", std::to_string(port_)}, o));
      if (WaitForPort(port_, 10s)) return;
      proc_.reset();
    }
    FAIL() << "scribbet did not start listening";
  }

  // One request on a fresh connection; the connection closes after it so
  // that HEAD answers end cleanly.
  Response Do(std::string_view method, std::string_view target,
              HeaderList headers = {}) {
    std::string req = std::string(method) + " " + std::string(target) +
                      " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
    // Extra headers go in before the empty line that ends the request head.
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    Conn c(port_);
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns a Response.
    EXPECT_TRUE(c.ok());
    c.Send(req);
    return ParseResponse(c.ReadAll(10s));
  }
  Response Get(std::string_view target, HeaderList headers = {}) {
    return Do("GET", target, headers);
  }

  // A missing header turns into a visible marker, so a comparison with an expected value fails
  // with a readable message instead of reading an empty optional.
  static std::string H(const Response& r, std::string_view name) {
    return r.Header(name).value_or("<none>");
  }

  // Members are destroyed in reverse order, so the process object goes before the directory the
  // server runs in.
  TempDir dir_;
  int port_ = 0;
  std::optional<Process> proc_;
};

TEST_F(StaticTest, IndexPage) {
  Response r = Get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<!doctype html><script src=\"assets/app.js\"></script>\n");
  EXPECT_EQ(H(r, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(H(r, "Last-Modified"), kMtimeText);
  EXPECT_EQ(H(r, "Accept-Ranges"), "bytes");
  EXPECT_EQ(H(r, "Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(Get("/sub/").body, "sub index\n");
  // No fallback page for client-side routes.
  Response route = Get("/editor/notes");
  EXPECT_EQ(route.status, 404);
  EXPECT_EQ(route.body, "404 page not found\n");
}

TEST_F(StaticTest, Redirects) {
  fs::create_directory(Dist("my dir"));
  // A name with a line break in it. Copied unchanged into Location, it would end that header and
  // begin a Set-Cookie header of its own; the expected answer has two spaces in place of CR and
  // LF.
  fs::create_directory(Dist("x\r\nSet-Cookie: a=b"));
  struct Case {
    std::string target, location;
  };
  // The locations are relative, so the browser resolves them against the URL it asked for:
  // "../app.js" from /assets/app.js/ leads to /assets/app.js. A query is carried over, while a
  // bare "?" is dropped.
  const Case cases[] = {
      {"/index.html", "./"},
      {"/sub/index.html?x=1", "./?x=1"},
      {"/assets", "assets/"},
      {"/assets?v=1&w=%20", "assets/?v=1&w=%20"},
      {"/assets?", "assets/"},
      {"/assets/app.js/", "../app.js"},
      {"/my%20dir", "my dir/"},  // the name as it stands
      {"/x%0D%0ASet-Cookie:%20a=b", "x  Set-Cookie: a=b/"},
  };
  for (const Case& c : cases) {
    Response r = Get(c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(H(r, "Location"), c.location) << c.target;
    EXPECT_FALSE(r.Header("Set-Cookie")) << c.target;
    EXPECT_FALSE(r.Header("Content-Type")) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
  }
}

TEST_F(StaticTest, Listing) {
  // docs has no index.html, so the server lists it. The names come in byte order ('.' before '<'
  // before the letters), dot files included, and a directory gets a trailing slash. "c:d" is
  // linked as "./c:d" because a browser would otherwise read "c:" as a URL scheme.
  Response r = Get("/docs/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(H(r, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(H(r, "Last-Modified"), kMtimeText);
  EXPECT_EQ(
      r.body,
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n"
      "<a href=\".hidden\">.hidden</a>\n"
      "<a href=\"%3Cb%3E&%27q%27.txt\">&lt;b&gt;&amp;&#39;q&#39;.txt</a>\n"
      "<a href=\"a%20b.txt\">a b.txt</a>\n"
      "<a href=\"./c:d\">c:d</a>\n"
      "<a href=\"sub/\">sub/</a>\n"
      "</pre>\n");
  // A listing is validated by the directory's own date. A date equal to it means not modified; one
  // second less brings the whole page again.
  Response cached = Get("/docs/", {{"If-Modified-Since", kMtimeText}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");
  EXPECT_EQ(Get("/docs/", {{"If-Modified-Since", kBefore}}).status, 200);
}

TEST_F(StaticTest, ContentTypes) {
  struct Case {
    std::string target, type, body;
  };
  // The assets have known extensions, and app.JS shows that their case does not matter. The names
  // without an extension are typed by their bytes.
  const Case cases[] = {
      {"/assets/app.js", "text/javascript; charset=utf-8",
       "console.log('hi')\n"},
      {"/assets/app.JS", "text/javascript; charset=utf-8",
       "console.log('HI')\n"},
      {"/assets/style.css", "text/css; charset=utf-8", "body { margin: 0 }\n"},
      {"/notes", "text/plain; charset=utf-8", "just some words\n"},
      {"/page", "text/html; charset=utf-8", "\n<html><body>hi</body></html>"},
      {"/image", "image/png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR\0\0\0\x01"s},
      {"/blob", "application/octet-stream", "\x00\x01\x02\x03\x04"s},
      {"/.env", "text/plain; charset=utf-8", "TOKEN=1\n"},
  };
  for (const Case& c : cases) {
    Response r = Get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(H(r, "Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(StaticTest, ErrorAnswers) {
  // These fail in different ways: no such name, a path that goes on below a plain file, a decoded
  // NUL byte that no file name can hold, and two paths under /api while the front end has no api
  // directory yet.
  for (const char* target :
       {"/missing", "/assets/app.js/x", "/a%00b", "/api/a.mdx", "/api/"}) {
    Response r = Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
    EXPECT_EQ(H(r, "Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(H(r, "X-Content-Type-Options"), "nosniff") << target;
    EXPECT_FALSE(r.Header("Last-Modified")) << target;
  }
  // Paths the API route does not take are front-end files.
  fs::create_directories(Dist("api"));
  WriteFile(Dist("api/readme.txt"), "not a document\n");
  EXPECT_EQ(Get("/api/readme.txt").body, "not a document\n");
}

// While the front end's directory is absent, a 404 goes on to say which
// folder is missing and what to do; its status, headers and first line stay.
TEST_F(StaticTest, TheFrontEndDirectoryIsLookedUpAtEveryRequest) {
  // Moved away while the server runs, so the answers show what it finds at the request and not
  // what it found at the start.
  fs::rename(dir_ / "frontend/dist", dir_ / "frontend/away");
  const std::string missing =
      "404 page not found\n\nThe editor's files are "
      "missing: " +
      dir_.path() + "/frontend/dist does not exist.\n";
  for (const char* target : {"/", "/assets/app.js"}) {
    Response r = Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.substr(0, missing.size()), missing) << target;
    EXPECT_NE(r.body.find("scribbet serves them from frontend/dist in the "
                          "folder it is started in (" +
                          dir_.path() + ")."),
              std::string::npos)
        << r.body;
    EXPECT_EQ(H(r, "Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(H(r, "X-Content-Type-Options"), "nosniff") << target;
  }
  EXPECT_EQ(Do("HEAD", "/").body, "");
  // With a plain file in the directory's place the two targets part ways: the root itself gives a
  // 500, a path below it a 404 with its own explanation.
  WriteFile(dir_ / "frontend/dist", "a file where the directory should be");
  Response root = Get("/");
  EXPECT_EQ(root.status, 500);
  EXPECT_EQ(root.body, "attempting to traverse a non-directory\n");
  EXPECT_EQ(H(root, "Content-Type"), "text/plain; charset=utf-8");
  Response file = Get("/assets/app.js");
  EXPECT_EQ(file.status, 404);
  EXPECT_NE(file.body.find(dir_.path() + "/frontend/dist is not a folder."),
            std::string::npos)
      << file.body;

  // Once the directory is back, the same process has to serve it again without a restart.
  fs::remove(dir_ / "frontend/dist");
  fs::rename(dir_ / "frontend/away", dir_ / "frontend/dist");
  EXPECT_EQ(Get("/assets/app.js").status, 200);
}

TEST_F(StaticTest, HeadAndOtherMethods) {
  Response get = Get("/hundred.txt");
  // Connection: close makes the answer end at the close, with or without a
  // body, so that a stray body after HEAD would show.
  Response head = Do("HEAD", "/hundred.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  for (const char* h :
       {"Content-Type", "Content-Length", "Last-Modified", "Accept-Ranges"}) {
    // Content-Length is compared too: HEAD must announce the 100 bytes of the file although it
    // sends none.
    EXPECT_EQ(H(head, h), H(get, h)) << h;
  }
  // For a front-end file these methods are answered as a GET would be, with the whole file.
  for (const char* method : {"POST", "DELETE", "PUT", "PATCH"}) {
    Response r = Do(method, "/hundred.txt");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, Pattern(100)) << method;
  }
}

TEST_F(StaticTest, ConditionalHeaders) {
  Response nm = Get("/assets/app.js", {{"If-Modified-Since", kMtimeText}});
  EXPECT_EQ(nm.status, 304);
  EXPECT_EQ(nm.body, "");
  EXPECT_EQ(H(nm, "Last-Modified"), kMtimeText);
  EXPECT_FALSE(nm.Header("Content-Type"));
  EXPECT_FALSE(nm.Header("ETag"));

  struct Case {
    const char* method;
    std::string name, value;
    int status;
  };
  // The server sends no ETag, so a named tag matches nothing: If-Match fails with 412 and
  // If-None-Match lets the request through. "*" matches any file that exists, which makes
  // If-None-Match answer 304 for GET and HEAD but 412 for other methods. A date that does not
  // parse is ignored.
  const Case cases[] = {
      {"GET", "If-Modified-Since", kBefore, 200},
      {"GET", "If-Modified-Since", "not a date", 200},
      {"GET", "If-Unmodified-Since", kBefore, 412},
      {"PUT", "If-Unmodified-Since", kMtimeText, 200},
      {"GET", "If-Match", "\"any-tag\"", 412},
      {"GET", "If-Match", "*", 200},
      {"GET", "If-None-Match", "*", 304},
      {"HEAD", "If-None-Match", "*", 304},
      {"POST", "If-None-Match", "*", 412},
      {"GET", "If-None-Match", "\"any-tag\"", 200},
  };
  for (const Case& c : cases) {
    Response r = Do(c.method, "/assets/app.js", {{c.name, c.value}});
    EXPECT_EQ(r.status, c.status)
        << c.method << " " << c.name << ": " << c.value;
    if (c.status != 200) {
      EXPECT_EQ(r.body, "") << c.name;
    }
  }
}

TEST_F(StaticTest, SingleRange) {
  // Both ends of a range count, so 0-9 is ten bytes.
  Response r = Get("/hundred.txt", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(H(r, "Content-Range"), "bytes 0-9/100");
  EXPECT_EQ(H(r, "Content-Length"), "10");
  EXPECT_EQ(r.body, Pattern(100).substr(0, 10));

  // If-Range asks for the part only if the file is still the one the client knows. With the same
  // date the last ten bytes come back; with another date the whole file does, as a part would not
  // fit the client's older copy.
  Response sameDate =
      Get("/hundred.txt", {{"Range", "bytes=90-"}, {"If-Range", kMtimeText}});
  EXPECT_EQ(sameDate.status, 206);
  EXPECT_EQ(sameDate.body, Pattern(100).substr(90));
  Response changed =
      Get("/hundred.txt", {{"Range", "bytes=90-"}, {"If-Range", kBefore}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, Pattern(100));
}

TEST_F(StaticTest, MultipleRanges) {
  // Out of order and overlapping on purpose: 2-3 lies inside 0-4. The parts are expected as asked
  // for, neither sorted nor merged. Together they are 12 bytes, well under the file's 100.
  Response r = Get("/hundred.txt", {{"Range", "bytes=90-94, 0-4, 2-3"}});
  ASSERT_EQ(r.status, 206);
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string ct = H(r, "Content-Type");
  ASSERT_EQ(ct.substr(0, prefix.size()), prefix);
  const std::string boundary = ct.substr(prefix.size());
  EXPECT_EQ(H(r, "Content-Length"), std::to_string(r.body.size()));

  // Split the body at its delimiters and read each part's headers.
  struct Part {
    std::string range, type, data;
  };
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  // The first delimiter opens the body, so unlike the later ones it has no line break before it.
  ASSERT_EQ(r.body.substr(0, delim.size() + 2), delim + "\r\n");
  size_t pos = delim.size() + 2;
  for (;;) {
    size_t headEnd = r.body.find("\r\n\r\n", pos);
    ASSERT_NE(headEnd, std::string::npos);
    Part p;
    // The cut at headEnd drops the last header's line end. Putting it back lets the loop below
    // find a line end for every line, the last one included.
    std::string head = r.body.substr(pos, headEnd - pos) + "\r\n";
    for (size_t at = 0; at < head.size();) {
      size_t eol = head.find("\r\n", at);
      std::string line = head.substr(at, eol - at);
      if (line.starts_with("Content-Range: ")) p.range = line.substr(15);
      if (line.starts_with("Content-Type: ")) p.type = line.substr(14);
      at = eol + 2;
    }
    // The line break before a delimiter belongs to the delimiter and not to the data, so it is
    // part of the search and left out of p.data.
    size_t next = r.body.find("\r\n" + delim, headEnd + 4);
    ASSERT_NE(next, std::string::npos);
    p.data = r.body.substr(headEnd + 4, next - headEnd - 4);
    parts.push_back(p);
    pos = next + 2 + delim.size();
    // "--" after the delimiter closes the body. Comparing all that is left also proves that
    // nothing follows it.
    if (r.body.substr(pos) == "--\r\n") break;
    ASSERT_EQ(r.body.substr(pos, 2), "\r\n");
    pos += 2;
  }
  const std::string all = Pattern(100);
  // Must be fatal: the loop below indexes want by the number of parts.
  ASSERT_EQ(parts.size(), 3u);
  const std::pair<const char*, std::string> want[] = {
      {"bytes 90-94/100", all.substr(90, 5)},
      {"bytes 0-4/100", all.substr(0, 5)},
      {"bytes 2-3/100", all.substr(2, 2)},
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].range, want[i].first) << i;
    EXPECT_EQ(parts[i].type, "text/plain; charset=utf-8") << i;
    EXPECT_EQ(parts[i].data, want[i].second) << i;
  }
}

TEST_F(StaticTest, RangeFailures) {
  Response none = Get("/hundred.txt", {{"Range", "bytes=100-200"}});
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(H(none, "Content-Range"), "bytes */100");
  EXPECT_EQ(none.body, "invalid range: failed to overlap\n");
  EXPECT_EQ(H(none, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(none.Header("Last-Modified"));

  Response bad = Get("/hundred.txt", {{"Range", "bytes=oops"}});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.body, "invalid range\n");

  // An empty file has no byte to satisfy a range with, yet the answer is an ordinary empty 200 and
  // not a 416.
  Response empty = Get("/empty", {{"Range", "bytes=0-"}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(H(empty, "Content-Length"), "0");

  // The two ranges hold 80 bytes each, 160 in all for a file of 100, so the whole file is sent
  // instead.
  Response greedy = Get("/hundred.txt", {{"Range", "bytes=0-79,20-99"}});
  EXPECT_EQ(greedy.status, 200);
  EXPECT_EQ(greedy.body, Pattern(100));
}

TEST_F(StaticTest, LargeFileWhole) {
  const std::string big = Pattern(2 << 20);
  WriteFile(Dist("big.bin"), big);
  Response r = Get("/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(H(r, "Content-Length"), std::to_string(big.size()));
  // Not EXPECT_EQ, which would print both 2 MiB strings on a mismatch.
  EXPECT_TRUE(r.body == big) << "got " << r.body.size() << " bytes";
  // A range without a start counts from the end: the last three bytes.
  Response tail = Get("/big.bin", {{"Range", "bytes=-3"}});
  EXPECT_EQ(tail.body, big.substr(big.size() - 3));
}

TEST_F(StaticTest, ClientsThatLeaveMidFileHarmNoOne) {
  // Downloads cut off while the file streams, at many different points: a
  // peer gone in the middle of a copy must end only that copy and never
  // raise SIGPIPE in the server.
  WriteFile(Dist("big.bin"), Pattern(8 << 20));
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i) {
      clients.emplace_back([this, i, round] {
        Conn c(port_);
        if (!c.Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")) return;
        // From 64 KiB up to 4 MiB, at most half of the file, so that a client leaves with data
        // still to come. In round 0, client 0 stops after 64 KiB and client 9 (63 + 1 = 64 blocks)
        // after 4 MiB.
        size_t want =
            64 * 1024 * static_cast<size_t>(1 + (i * 7 + round * 13) % 64);
        char buf[65536];
        for (size_t got = 0; got < want;) {
          ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
      });  // the connection closes with the rest of the file unsent
    }
    // The threads use the fixture through this, and destroying a std::thread that was not joined
    // ends the test program.
    for (auto& t : clients) t.join();
  }
  EXPECT_EQ(Get("/hundred.txt").body, Pattern(100));
  // A wait of zero asks whether the process has ended without holding up the test.
  EXPECT_FALSE(proc_->Wait(std::chrono::milliseconds(0)))
      << "the server has exited";
  EXPECT_EQ(proc_->Stderr(), "");
}

TEST_F(StaticTest, UnreadableDirectory) {
  // A directory removed while open cannot be listed; the server reaches
  // such a one through this process's descriptor.
  fs::create_directory(dir_ / "doomed");
  // Opened before the removal: the descriptor keeps the directory alive after its name is gone,
  // and the /proc link leads the server to it.
  int fd =
      ::open((dir_ / "doomed").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::remove(dir_ / "doomed");
  fs::create_directory_symlink(
      "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd),
      Dist("gone"));
  // The descriptor has to stay open until the answer is in, since the link leads nowhere once it
  // is closed. The trailing slash asks for the listing itself and not for the redirect to it.
  Response r = Get("/gone/");
  ::close(fd);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Error reading directory\n");
  // Unlike the 404 answers, this one still carries the directory's date.
  EXPECT_TRUE(r.Header("Last-Modified"));
  // The log line travels through another channel than the answer and may arrive after it, so the
  // test waits for it.
  EXPECT_TRUE(proc_->WaitForStderr("http: error reading directory: "))
      << proc_->Stderr();
  EXPECT_EQ(proc_->Stdout().find("error"), std::string::npos)
      << proc_->Stdout();
}

TEST_F(StaticTest, PermissionDenied) {
  // Root reads files whatever their permission bits say, so the check means something only for an
  // ordinary user. When the rerun has taken place, this run has nothing left to do.
  if (RerunUnprivileged()) return;
  fs::permissions(Dist("hundred.txt"), fs::perms::none);
  Response r = Get("/hundred.txt");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "403 Forbidden\n");
}

}  // namespace
}  // namespace scribbet::integration
