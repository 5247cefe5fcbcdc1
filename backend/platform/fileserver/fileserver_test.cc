/*
 * Runs the file server in process against a small tree on disk and checks the recorded status,
 * headers and body. Requests go through Serve, which uses the default Options, or ServeWith, which
 * takes its own; both build the request by hand and run the handler to its end before returning. A
 * new server is made for each request, so tests share nothing but the tree the fixture writes.
 * Many checks rest on file times: the fixture pins the modification time of a few paths, while the
 * change time, which cannot be set, stays at the moment of the last write or touch.
 */
#include "backend/platform/fileserver/fileserver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>

#include "backend/platform/fileserver/conditional.h"
#include "backend/platform/http/recorder.h"
#include "backend/testing/support.h"
#include "backend/testing/unprivileged.h"

namespace scribbet::fileserver {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr int64_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
const std::string kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";

// A hundred bytes that repeat the alphabet, so the byte at offset i is the letter i % 26 and a
// slice tells where it was cut. Offset 50 gives 50 % 26 = 24, which is 'y', and the last offset,
// 99, gives 'v'.
std::string Hundred() {
  std::string s;
  for (int i = 0; i < 100; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

// The served root is dist, one level below the temporary directory, so that a test can put things
// beside the tree (a log, a file used as root) that no request to the default root names.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fileserver_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    root_ = top_ / "dist";
    fs::create_directories(root_ / "assets");
    fs::create_directories(root_ / "docs" / "sub");
    fs::create_directories(root_ / "sub");
    Write("index.html", "<!doctype html><title>x</title>");
    Write("sub/index.html", "sub index");
    Write("app.js", "console.log(1)\n");
    Write("app.JS", "console.log(2)\n");
    Write("assets/style.css", "body{}\n");
    Write("hundred.txt", Hundred());
    Write("notes", "plain words\n");
    Write("page", "  <HTML><body>hi</body>");
    // The s suffix keeps the NUL bytes inside the string; as a plain literal the content would end
    // at the first of them and the file would be cut short.
    Write("image", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s);
    Write("blob", "\x01\x02\x03 binary"s);
    Write("empty", "");
    Write(".env", "SECRET=1\n");
    Write("docs/b.txt", "b");
    Write("docs/a & <b>.txt", "a");
    // Pinned after the last write, because writing a file moves its modification time and adding a
    // name to docs moves the directory's. The paths left out keep the current time.
    for (const char* p :
         {"index.html", "sub/index.html", "app.js", "hundred.txt", "docs"}) {
      Touch(root_ / p, kMtime);
    }
  }
  // Access to the top directory is given back first: without read, write and search permission its
  // owner could not empty it.
  void TearDown() override {
    ::chmod(top_.c_str(), 0700);
    fs::remove_all(top_);
  }

  // Truncates and rewrites an existing file, so its inode stays the same while its modification
  // and change times move. The stream is a temporary, closed at the end of the statement, so the
  // bytes are in the file before the next step. The parent directory must exist already.
  void Write(const std::string& rel, const std::string& content) {
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  // Sets the access and modification times together. The system moves the change time to now as it
  // does so, which means that a touched file still counts as just changed for Options::settle. A
  // failed assertion here leaves Touch but not the test that called it.
  static void Touch(const fs::path& p, int64_t sec, int64_t nsec = 0) {
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0) << p;
  }
  // Rewrites hundred.txt in place with other bytes of the same size and
  // puts its modification time back; gives the new content.
  std::string RewriteHundredKeepingStat() {
    std::string other = Hundred();
    other[0] = 'Z';
    Write("hundred.txt", other);
    // The size and modification time are now what they were, and so are device and inode; the
    // change time has moved, and of the fields EntityTag mixes it is the one that gives the
    // rewrite away.
    Touch(root_ / "hundred.txt", kMtime);
    return other;
  }

  // An empty root stands for the fixture's own tree, here and in ServeWith.
  http::ResponseRecorder Serve(
      std::string method, std::string target,
      std::initializer_list<std::pair<std::string, std::string>> h = {},
      std::string root = {}) {
    return ServeWith({}, std::move(method), std::move(target), h,
                     std::move(root));
  }

  // Splits target at its first "?" and decodes nothing, so spaces, line breaks and NUL bytes in a
  // target reach the server as they stand. The server lives for this one call, so a content tag
  // kept by one request is never there for the next.
  http::ResponseRecorder ServeWith(
      Options options, std::string method, std::string target,
      std::initializer_list<std::pair<std::string, std::string>> h = {},
      std::string root = {}) {
    FileServer server(root.empty() ? root_.string() : root, std::move(options));
    http::Request r;
    r.method = std::move(method);
    r.target = target;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) {
      // Set for a bare "?" too: "/assets?" has a query whose text is empty, and Redirect then adds
      // no "?" to the location.
      r.hasQuery = true;
      r.rawQuery = target.substr(q + 1);
    }
    for (const auto& [k, v] : h) r.headers.Add(k, v);
    http::StringBody body("");
    // The request holds a pointer to this local, so the handler must have finished before the
    // function returns.
    r.body = &body;
    http::ResponseRecorder w;
    http::RunSync(server.ServeHTTP(w, r));
    return w;
  }

  static std::string H(const http::ResponseRecorder& w, std::string_view name) {
    return std::string(w.headers.Get(name).value_or("<none>"));
  }

  fs::path top_, root_;
};

TEST_F(FileServerTest, ServesTheIndexAtTheRoot) {
  auto w = Serve("GET", "/");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "<!doctype html><title>x</title>");
  EXPECT_EQ(H(w, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(H(w, "Content-Length"), "31");
  EXPECT_EQ(H(w, "Accept-Ranges"), "bytes");
  // The root directory's own time is not pinned, so this date shows that the stat of index.html
  // took the directory's place along with its descriptor.
  EXPECT_EQ(H(w, "Last-Modified"), kMtimeText);

  auto sub = Serve("GET", "/sub/");
  EXPECT_EQ(sub.code, 200);
  EXPECT_EQ(sub.body, "sub index");
}

TEST_F(FileServerTest, Redirects) {
  // The CR and LF of this name would end the Location header early; HeaderSafe turns each into a
  // space, hence the two spaces in the expected location.
  fs::create_directory(root_ / "odd\r\nname");
  struct Case {
    std::string target, location;
  };
  // Locations are relative. A directory asked for without its slash gets its last element plus
  // "/", and a file asked for with one gets "../" and its name, because the slash makes the client
  // resolve from one level deeper.
  const Case cases[] = {
      {"/index.html", "./"},          {"/sub/index.html?x=1", "./?x=1"},
      {"/nowhere/index.html", "./"},  // decided before anything is opened
      {"/assets", "assets/"},         {"/assets?v=2&w", "assets/?v=2&w"},
      {"/assets?", "assets/"},  // a bare "?" adds nothing
      {"/app.js/", "../app.js"},      {"/app.js/?q", "../app.js?q"},
      {"/odd\r\nname", "odd  name/"}, {"/sub", "sub/"},
  };
  for (const Case& c : cases) {
    auto w = Serve("GET", c.target);
    EXPECT_EQ(w.code, 301) << c.target;
    EXPECT_EQ(H(w, "Location"), c.location) << c.target;
    EXPECT_EQ(w.body, "") << c.target;
    EXPECT_FALSE(w.headers.Has("Content-Type")) << c.target;
  }
}

// A path of about n bytes of short names.
std::string LongPath(size_t n) {
  // Elements of eight letters stay far below the limit of a single name, so what fails is the
  // length of the whole. For n = 5000 the loop stops at 556 pieces of 9 bytes, 5004 in all, past
  // Linux's PATH_MAX of 4096.
  std::string p;
  while (p.size() < n) p += "/abcdefgh";
  return p;
}

TEST_F(FileServerTest, ErrorAnswers) {
  // A regular file used as the root: "/" opens it, and as there is no parent to redirect to the
  // answer is 500, while "/x" fails with ENOTDIR, which RunsThroughFile turns into 404.
  fs::path file = top_ / "a-file";
  std::ofstream(file) << "x";
  struct Case {
    std::string target;
    int code;
    std::string body;
    std::string root = {};
  };
  // An empty root means the usual tree. The names of 300 letters fail with ENAMETOOLONG as the
  // long path does, but their path is shorter than PATH_MAX, so OpenFailureOf gives 404 and not
  // 414. The NUL has to be refused before open, which would see just "/a".
  const Case cases[] = {
      {"/editor/notes", 404, "404 page not found\n"},
      {"/app.js/x", 404, "404 page not found\n"},
      {"/app.js/x/y.js", 404, "404 page not found\n"},
      {"/a\0b"s, 404, "404 page not found\n"},
      {"/api/a.mdx", 404, "404 page not found\n"},
      {"/", 404, "404 page not found\n", (top_ / "missing").string()},
      {"/x.js", 404, "404 page not found\n", (top_ / "missing").string()},
      {"/", 500, "attempting to traverse a non-directory\n", file.string()},
      {"/x", 404, "404 page not found\n", file.string()},
      // Longer than the system takes: a name no file can have, and a path
      // past the limit of a path.
      {"/" + std::string(300, 'n'), 404, "404 page not found\n"},
      {"/" + std::string(300, 'n') + "/x.js", 404, "404 page not found\n"},
      {LongPath(5000), 414, "414 URI Too Long\n"},
  };
  for (const Case& c : cases) {
    auto w = Serve("GET", c.target, {}, c.root);
    EXPECT_EQ(w.code, c.code) << c.target << " in " << c.root;
    EXPECT_EQ(w.body, c.body) << c.target;
    EXPECT_EQ(H(w, "Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(H(w, "X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_FALSE(w.headers.Has("Last-Modified")) << c.target;
  }
}

TEST_F(FileServerTest, PermissionDenied) {
  // Mode bits do not hold root back, so the checks below mean something only for an ordinary user.
  if (test::RerunUnprivileged()) return;
  fs::permissions(root_ / "hundred.txt", fs::perms::none);
  auto w = Serve("GET", "/hundred.txt");
  EXPECT_EQ(w.code, 403);
  EXPECT_EQ(w.body, "403 Forbidden\n");
  // Write permission alone allows neither reading docs nor passing through it, so both the listing
  // and a file inside fail with EACCES.
  fs::permissions(root_ / "docs", fs::perms::owner_write);
  EXPECT_EQ(Serve("GET", "/docs/").code, 403);
  EXPECT_EQ(Serve("GET", "/docs/b.txt").code, 403);
  // Given back so that TearDown can empty docs. The file needs no such step, as removing it
  // depends on its directory's mode.
  fs::permissions(root_ / "docs", fs::perms::owner_all);
}

TEST_F(FileServerTest, ListsADirectoryWithoutIndex) {
  auto w = Serve("GET", "/docs/");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(H(w, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(H(w, "Last-Modified"), kMtimeText);
  // The same name is escaped in two ways: percent-encoded in the link and with HTML entities in
  // the text. A subdirectory carries a trailing slash in both.
  EXPECT_EQ(w.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"a%20&%20%3Cb%3E.txt\">a &amp; &lt;b&gt;.txt</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "</pre>\n");

  auto cached = Serve("GET", "/docs/", {{"If-Modified-Since", kMtimeText}});
  EXPECT_EQ(cached.code, 304);
  EXPECT_EQ(cached.body, "");
  EXPECT_FALSE(cached.headers.Has("Content-Type"));

  // One second before the directory's time, so the directory counts as modified since and is
  // listed again.
  auto stale = Serve("GET", "/docs/",
                     {{"If-Modified-Since", FormatHTTPDate(kMtime - 1)}});
  EXPECT_EQ(stale.code, 200);
}

TEST_F(FileServerTest, UnreadableDirectory) {
  // A directory removed while open cannot be read; reach one through the
  // descriptor's /proc link.
  fs::create_directory(top_ / "doomed");
  // The open descriptor keeps the removed directory alive, so the server can still open it through
  // /proc, yet reading its entries fails with ENOENT.
  int dir =
      ::open((top_ / "doomed").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  fs::remove(top_ / "doomed");
  fs::create_directory_symlink("/proc/self/fd/" + std::to_string(dir),
                               root_ / "gone");

  fs::path log = top_ / "stderr";
  // Standard error is swapped at the descriptor, which catches the log line however it is written.
  // It is put back right after the request, so that nothing later lands in the log.
  int saved = ::dup(2);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(out, 2);
  auto w = Serve("GET", "/gone/");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(out);
  ::close(dir);

  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "Error reading directory\n");
  EXPECT_EQ(H(w, "Content-Type"), "text/plain; charset=utf-8");
  // ServeDirectory sets the date before it reads the entries, and its failure goes through Error,
  // which leaves validators alone, not through ContentError, which removes them.
  EXPECT_TRUE(w.headers.Has("Last-Modified"));
  std::ifstream in(log);
  std::string line((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // "YYYY/MM/DD HH:MM:SS " and then the cause.
  ASSERT_GE(line.size(), 20u);
  EXPECT_TRUE(test::HasShape(line.substr(0, 20), "####/##/## ##:##:## "))
      << line;
  // The message names the path the server opened, the link in the tree, and not the /proc target
  // behind it.
  EXPECT_EQ(line.substr(20), "http: error reading directory: readdirent " +
                                 (root_ / "gone").string() +
                                 ": no such file or directory\n");
}

TEST_F(FileServerTest, AnIndexDirectoryIsNoIndexPage) {
  fs::create_directories(root_ / "odd" / "index.html");
  auto w = Serve("GET", "/odd/");
  EXPECT_EQ(w.code, 200);
  // The open of index.html succeeds here; it is the directory check on its fstat that turns it
  // down and leaves the listing to be sent.
  EXPECT_NE(w.body.find("<a href=\"index.html/\">index.html/</a>"),
            std::string::npos);
}

TEST_F(FileServerTest, ContentTypes) {
  // open follows the link, but the type is looked up by the requested name, so this one is found
  // by sniffing the target's bytes.
  fs::create_symlink(root_ / "hundred.txt", root_ / "link");
  struct Case {
    std::string target, type;
  };
  const Case cases[] = {
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/app.JS", "text/javascript; charset=utf-8"},
      {"/assets/style.css", "text/css; charset=utf-8"},
      {"/notes", "text/plain; charset=utf-8"},
      {"/page", "text/html; charset=utf-8"},
      {"/image", "image/png"},
      {"/blob", "application/octet-stream"},
      {"/empty", "text/plain; charset=utf-8"},
      {"/.env", "text/plain; charset=utf-8"},
      {"/link",
       "text/plain; charset=utf-8"},  // the link's own name has no extension
  };
  for (const Case& c : cases) {
    auto w = Serve("GET", c.target);
    EXPECT_EQ(w.code, 200) << c.target;
    EXPECT_EQ(H(w, "Content-Type"), c.type) << c.target;
  }
  // Sniffing reads from the file; the whole file must still go out.
  EXPECT_EQ(Serve("GET", "/notes").body, "plain words\n");
  EXPECT_EQ(Serve("GET", "/link").body, Hundred());
  EXPECT_EQ(Serve("GET", "/.env").body, "SECRET=1\n");
}

TEST_F(FileServerTest, APipeCannotBeSeekedBack) {
  // With nobody writing to the pipe, the non-blocking open returns at once and the sample reads as
  // empty. The name has no extension, so the server must seek back after sniffing, and lseek on a
  // pipe fails.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);
  auto w = Serve("GET", "/pipe");
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "seeker can't seek\n");
  // The date was already set when the seek failed; ContentError takes it off again so that it does
  // not describe the error text.
  EXPECT_FALSE(w.headers.Has("Last-Modified"));
}

TEST_F(FileServerTest, LastModifiedLeftOutForTheEpoch) {
  Touch(root_ / "notes", 0);
  EXPECT_FALSE(Serve("GET", "/notes").headers.Has("Last-Modified"));
  // The fraction is dropped and not rounded, so a nanosecond short of the next second still gives
  // the same text.
  Touch(root_ / "notes", kMtime, 999999999);
  EXPECT_EQ(H(Serve("GET", "/notes"), "Last-Modified"), kMtimeText);
}

TEST_F(FileServerTest, EveryMethodIsServedLikeGet) {
  // The method matters to the server for conditions and for HEAD; whatever else it says, even a
  // made-up word, the file is sent.
  for (const char* method : {"POST", "DELETE", "PUT", "BREW"}) {
    auto w = Serve(method, "/app.js");
    EXPECT_EQ(w.code, 200) << method;
    EXPECT_EQ(w.body, "console.log(1)\n") << method;
  }
  auto head = Serve("HEAD", "/hundred.txt");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(H(head, "Content-Length"), "100");
  EXPECT_EQ(H(head, "Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(FileServerTest, ConditionalRequests) {
  auto nm = Serve("GET", "/app.js", {{"If-Modified-Since", kMtimeText}});
  EXPECT_EQ(nm.code, 304);
  EXPECT_EQ(nm.body, "");
  EXPECT_EQ(H(nm, "Last-Modified"), kMtimeText);
  EXPECT_FALSE(nm.headers.Has("Content-Type"));
  EXPECT_FALSE(nm.headers.Has("Content-Length"));
  // The default Options leave exactValidators off, and then no entity tag is made.
  EXPECT_FALSE(nm.headers.Has("ETag"));

  struct Case {
    const char* method;
    std::pair<std::string, std::string> header;
    int code;
  };
  // "*" matches because the file exists, though it has no tag; a matched If-None-Match is 304 for
  // GET but 412 for POST. The tag "v1" cannot match a file without one, and If-Modified-Since has
  // no effect on a POST.
  const Case cases[] = {
      {"GET", {"If-Modified-Since", FormatHTTPDate(kMtime - 1)}, 200},
      {"GET", {"If-None-Match", "*"}, 304},
      {"POST", {"If-None-Match", "*"}, 412},
      {"POST", {"If-Modified-Since", kMtimeText}, 200},
      {"GET", {"If-Match", "\"v1\""}, 412},
      {"GET", {"If-Match", "*"}, 200},
      {"PUT", {"If-Unmodified-Since", FormatHTTPDate(kMtime - 1)}, 412},
      {"PUT", {"If-Unmodified-Since", kMtimeText}, 200},
  };
  for (const Case& c : cases) {
    auto w = Serve(c.method, "/app.js", {c.header});
    EXPECT_EQ(w.code, c.code)
        << c.method << " " << c.header.first << ": " << c.header.second;
    if (c.code == 412) {
      EXPECT_EQ(w.body, "");
    }
  }
}

TEST_F(FileServerTest, SingleRanges) {
  auto w = Serve("GET", "/hundred.txt", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(w.code, 206);
  EXPECT_EQ(H(w, "Content-Range"), "bytes 0-9/100");
  EXPECT_EQ(H(w, "Content-Length"), "10");
  EXPECT_EQ(H(w, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.body, Hundred().substr(0, 10));

  // A suffix range counts from the end: the last 5 of 100 bytes start at 100 - 5 = 95.
  auto tail = Serve("GET", "/hundred.txt", {{"Range", "bytes=-5"}});
  EXPECT_EQ(tail.code, 206);
  EXPECT_EQ(H(tail, "Content-Range"), "bytes 95-99/100");
  EXPECT_EQ(tail.body, Hundred().substr(95));

  auto head = Serve("HEAD", "/hundred.txt", {{"Range", "bytes=10-"}});
  EXPECT_EQ(head.code, 206);
  EXPECT_EQ(H(head, "Content-Length"), "90");
  EXPECT_EQ(head.body, "");

  // If-Range with the current date keeps the range; any other drops it.
  EXPECT_EQ(Serve("GET", "/hundred.txt",
                  {{"Range", "bytes=0-9"}, {"If-Range", kMtimeText}})
                .code,
            206);
  // The tag does not match, so the Range header is ignored and the file goes out whole with 200
  // instead of an error.
  auto whole = Serve("GET", "/hundred.txt",
                     {{"Range", "bytes=0-9"}, {"If-Range", "\"x\""}});
  EXPECT_EQ(whole.code, 200);
  EXPECT_EQ(whole.body, Hundred());
}

TEST_F(FileServerTest, MultipleRanges) {
  // The parts come back in the order asked for, and the overlap at offset 1 is not merged.
  // Together they ask for 3 + 2 + 2 = 7 bytes, below the file's 100, so the ranges are honoured.
  auto w = Serve("GET", "/hundred.txt", {{"Range", "bytes=50-52,0-1,1-2"}});
  ASSERT_EQ(w.code, 206);
  std::string ct = H(w, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(ct.starts_with(prefix)) << ct;
  // The boundary is random, so the expected body is built from the one the header announces.
  std::string b = ct.substr(prefix.size());
  EXPECT_FALSE(w.headers.Has("Content-Range"));
  // The length is worked out by MultipartLength before a byte is sent, and must agree with what
  // PartHeader, the slices and MultipartTrailer then write.
  EXPECT_EQ(H(w, "Content-Length"), std::to_string(w.body.size()));
  const std::string part = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  EXPECT_EQ(w.body,
            "--" + b + "\r\nContent-Range: bytes 50-52/100\r\n" + part +
                "yza\r\n--" + b + "\r\nContent-Range: bytes 0-1/100\r\n" +
                part + "ab\r\n--" + b + "\r\nContent-Range: bytes 1-2/100\r\n" +
                part + "bc\r\n--" + b + "--\r\n");
  auto other = Serve("GET", "/hundred.txt", {{"Range", "bytes=0-0,1-1"}});
  EXPECT_NE(H(other, "Content-Type"), ct);  // a fresh boundary each time
}

TEST_F(FileServerTest, RangeFailures) {
  // The last offset is 99, so a range from 100 on is well formed but touches nothing; the answer
  // then states the real size in Content-Range.
  auto none = Serve("GET", "/hundred.txt", {{"Range", "bytes=100-"}});
  EXPECT_EQ(none.code, 416);
  EXPECT_EQ(H(none, "Content-Range"), "bytes */100");
  EXPECT_EQ(none.body, "invalid range: failed to overlap\n");
  EXPECT_EQ(H(none, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(none.headers.Has("Last-Modified"));

  // An end before its start is malformed, not out of range, so no Content-Range is sent with the
  // 416.
  auto bad = Serve("GET", "/hundred.txt", {{"Range", "bytes=9-5"}});
  EXPECT_EQ(bad.code, 416);
  EXPECT_EQ(bad.body, "invalid range\n");
  EXPECT_FALSE(bad.headers.Has("Content-Range"));
  EXPECT_FALSE(bad.headers.Has("Last-Modified"));

  auto empty = Serve("GET", "/empty", {{"Range", "bytes=0-10"}});
  EXPECT_EQ(empty.code, 200);
  EXPECT_EQ(H(empty, "Content-Length"), "0");

  // The ranges ask for 61 + 60 = 121 bytes of a file of 100; past the file's size they are dropped
  // and it is sent whole.
  auto greedy = Serve("GET", "/hundred.txt", {{"Range", "bytes=0-60,40-99"}});
  EXPECT_EQ(greedy.code, 200);
  EXPECT_EQ(greedy.body, Hundred());
}

// The options of a notes folder served under a prefix: no directories, no
// hidden or special files, and headers that go out with every answer.
TEST_F(FileServerTest, FolderOptions) {
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);
  fs::create_directories(root_ / ".git");
  Write(".git/config", "secret");
  fs::create_directories(root_ / "docs" / ".cache");
  Write("docs/.cache/x.txt", "secret");
  Options o;
  o.stripPrefix = "/files";
  // With this off, the path ending in /index.html is opened like another file instead of being
  // redirected, and a directory gives 404 before the slash rule could redirect it and show that it
  // exists.
  o.directories = false;
  o.specialFiles = false;
  o.hideDotNames = true;
  // These are set before anything else in the answer, so the early 404s and redirects carry them
  // too.
  o.headers.Set("Content-Security-Policy", "sandbox");
  o.headers.Set("X-Content-Type-Options", "nosniff");
  struct Case {
    std::string target;
    int code;
    std::string body, location = {};
    std::pair<std::string, std::string> header = {};
  };
  // An empty header name means a plain request. The redirect of app.js/ needs no prefix in its
  // location, since "../app.js" is resolved against the URL the client used.
  const Case cases[] = {
      {"/files/app.js", 200, "console.log(1)\n"},
      {"/files/sub/index.html", 200, "sub index"},
      {"/files/docs/a & <b>.txt", 200, "a"},
      {"/files/docs", 404, "404 page not found\n"},
      {"/files/docs/", 404, "404 page not found\n"},
      {"/files/sub/", 404, "404 page not found\n"},
      {"/files/.env", 404, "404 page not found\n"},
      {"/files/.git/config", 404, "404 page not found\n"},
      {"/files/docs/.cache/x.txt", 404, "404 page not found\n"},
      {"/files/pipe", 404, "404 page not found\n"},
      {"/files/nowhere.png", 404, "404 page not found\n"},
      {"/files/app.js/", 301, "", "../app.js"},
      {"/files/app.js", 304, "", "", {"If-Modified-Since", kMtimeText}},
      {"/files/hundred.txt",
       416,
       "invalid range\n",
       "",
       {"Range", "bytes=9-5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.header.first);
    auto w = c.header.first.empty() ? ServeWith(o, "GET", c.target)
                                    : ServeWith(o, "GET", c.target, {c.header});
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(H(w, "Content-Security-Policy"), "sandbox");
    EXPECT_EQ(H(w, "X-Content-Type-Options"), "nosniff");
    // On errors the server sets this header a second time; Set replaces the value, so it must not
    // appear twice.
    EXPECT_EQ(w.headers.Count("X-Content-Type-Options"), 1u);
    if (!c.location.empty()) {
      EXPECT_EQ(H(w, "Location"), c.location);
    }
  }
  // The defaults stay as they were: the same tree, unprefixed.
  EXPECT_EQ(Serve("GET", "/.env").code, 200);
  EXPECT_EQ(Serve("GET", "/docs/").code, 200);
  EXPECT_EQ(Serve("GET", "/app.js").headers.Has("Content-Security-Policy"),
            false);
}

// Entity tags from the file's identity and change times: a change that
// keeps the size and the second of mtime is still seen, and a file changed
// within the settle time gets no validator a client could keep.
TEST_F(FileServerTest, ExactValidators) {
  Options o;
  o.exactValidators = true;
  // With no settling time the files just written count as settled, and their validators go out.
  o.settle = std::chrono::nanoseconds(0);
  auto first = ServeWith(o, "GET", "/hundred.txt");
  ASSERT_EQ(first.code, 200);
  const std::string tag = H(first, "ETag");
  // EntityTag writes its 64-bit value as 16 hex digits, from shift 60 down to 0 in steps of 4,
  // between quotes.
  ASSERT_TRUE(test::HasShape(tag, "\"%%%%%%%%%%%%%%%%\"")) << tag;
  EXPECT_EQ(H(first, "Last-Modified"), FormatHTTPDate(kMtime));

  struct Case {
    std::pair<std::string, std::string> header;
    int code;
  };
  // If-None-Match compares weakly, so the W/ form of the tag matches; If-Match compares strongly,
  // so the same form fails with 412.
  const Case cases[] = {
      {{"If-None-Match", tag}, 304},
      {{"If-None-Match", "W/" + tag}, 304},
      {{"If-None-Match", "\"other\", " + tag}, 304},
      {{"If-None-Match", "\"other\""}, 200},
      {{"If-Match", tag}, 200},
      {{"If-Match", "W/" + tag}, 412},
      {{"If-Match", "\"other\""}, 412},
  };
  for (const Case& c : cases) {
    auto w = ServeWith(o, "GET", "/hundred.txt", {c.header});
    EXPECT_EQ(w.code, c.code) << c.header.first << ": " << c.header.second;
  }
  EXPECT_EQ(ServeWith(o, "GET", "/hundred.txt",
                      {{"Range", "bytes=0-9"}, {"If-Range", tag}})
                .code,
            206);
  // If-Range needs a strong match as well: the weak form drops the range and the whole file is
  // sent.
  EXPECT_EQ(ServeWith(o, "GET", "/hundred.txt",
                      {{"Range", "bytes=0-9"}, {"If-Range", "W/" + tag}})
                .code,
            200);

  // Rewritten in place with the same size and the same mtime: the change
  // time moves, and so does the tag.
  const std::string other = RewriteHundredKeepingStat();
  auto changed = ServeWith(o, "GET", "/hundred.txt", {{"If-None-Match", tag}});
  EXPECT_EQ(changed.code, 200);
  EXPECT_EQ(changed.body, other);
  EXPECT_NE(H(changed, "ETag"), tag);
  // Without entity tags the date alone cannot tell.
  EXPECT_EQ(
      Serve("GET", "/hundred.txt", {{"If-Modified-Since", kMtimeText}}).code,
      304);

  // Just changed: no validator goes out, and none that came in matches.
  o.settle = std::chrono::hours(1);
  // The modification time is years old, but Unsettled also looks at the change time, which the
  // rewrite has just moved; that is enough to hold back both headers.
  auto fresh = ServeWith(o, "GET", "/hundred.txt", {{"If-None-Match", tag}});
  EXPECT_EQ(fresh.code, 200);
  EXPECT_FALSE(fresh.headers.Has("ETag"));
  EXPECT_FALSE(fresh.headers.Has("Last-Modified"));
}

// Entity tags of content: the SHA-256 of the bytes, sent while the file
// settles as well, when Last-Modified is not; larger files keep the stat's
// tag.
TEST_F(FileServerTest, ContentTags) {
  Options o;
  o.exactValidators = true;
  // The limit is inclusive: hundred.txt has exactly 100 bytes and gets a tag of its content.
  o.contentTagBytes = 100;
  o.settle = std::chrono::hours(1);  // every file here has just changed
  const std::string tag =
      "\"2ac123dcd759eebabfa1b17c0332b88b3815ef3f95fbfcceb5fac07e233235bd\"";
  // HEAD sends no body, yet the server still reads the file to make the tag.
  auto fresh = ServeWith(o, "HEAD", "/hundred.txt");
  EXPECT_EQ(fresh.code, 200);
  EXPECT_EQ(H(fresh, "ETag"), tag);
  EXPECT_FALSE(fresh.headers.Has("Last-Modified"));
  EXPECT_EQ(ServeWith(o, "GET", "/hundred.txt", {{"If-None-Match", tag}}).code,
            304);
  // The same size and mtime, other bytes: another tag at once.
  const std::string other = RewriteHundredKeepingStat();
  // The server is new, so the tag is made from the bytes now in the file and not taken from one
  // kept earlier.
  auto changed = ServeWith(o, "GET", "/hundred.txt", {{"If-None-Match", tag}});
  EXPECT_EQ(changed.code, 200);
  EXPECT_EQ(changed.body, other);
  EXPECT_NE(H(changed, "ETag"), tag);
  // Back as it was, the tag is back too.
  Write("hundred.txt", Hundred());
  EXPECT_EQ(H(ServeWith(o, "GET", "/hundred.txt"), "ETag"), tag);

  o.settle = std::chrono::nanoseconds(0);
  // The writes above moved the modification time to now, so it is pinned again for the date check.
  Touch(root_ / "hundred.txt", kMtime);
  auto settled = ServeWith(o, "GET", "/hundred.txt");
  EXPECT_EQ(H(settled, "ETag"), tag);
  EXPECT_EQ(H(settled, "Last-Modified"), kMtimeText);
  // One byte over the limit, 101 against 100, so the tag falls back to the 16 digits made from the
  // stat. It is sent because the settling time is now zero.
  Write("big.txt", Hundred() + "!");
  EXPECT_TRUE(test::HasShape(H(ServeWith(o, "GET", "/big.txt"), "ETag"),
                             "\"%%%%%%%%%%%%%%%%\""));
}

}  // namespace
}  // namespace scribbet::fileserver
