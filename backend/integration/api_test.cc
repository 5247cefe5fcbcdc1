// The document API seen from outside the built binary: the bytes on the
// wire, the file system's answers (permissions checked as an unprivileged
// user), a write that runs out of space, the body bound, cross-origin
// refusal and concurrent writers and readers.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/testing/support.h"
#include "backend/testing/unprivileged.h"

namespace scribbet::integration {
namespace {

namespace fs = std::filesystem;

// The header names of a response, in order.
std::vector<std::string> HeaderNames(const Response& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) out.push_back(k);
  std::sort(out.begin(), out.end());
  return out;
}

// A running scribbet whose data directory is data/ in a scratch directory.
struct Server : ServerProcess {
  // Handed to the server as it stands and used again to build the expected log lines, which quote
  // the path, so the two must be the same string.
  std::string data = dir / "data";

  // prefix runs the binary through another command (setpriv, unshare).
  explicit Server(std::vector<std::string> prefix = {}, bool makeData = true,
                  bool launch = true) {
    if (makeData) fs::create_directory(data);
    ::chmod(dir.path().c_str(), 0755);  // reachable by an unprivileged server
    // With launch false the caller starts the server itself, which it must do when the prefix
    // needs the data path, known only once this object exists.
    if (launch) Launch(std::move(prefix));
  }

  void Launch(std::vector<std::string> prefix) {
    SpawnOptions o;
    o.prefix = std::move(prefix);
    Launch(std::move(o));
  }
  void Launch(SpawnOptions o) { Spawn(data, std::move(o)); }

  // extra is raw header text: each header in it must end with its own CRLF.
  Response Do(std::string_view method, std::string_view name,
              std::optional<std::string_view> body = std::nullopt,
              std::string_view extra = "") {
    return ParseResponse(Exchange(
        port, Request(method, "/api/" + std::string(name), port, body, extra)));
  }

  // The log's messages after the start-up lines, once count of them are in.
  std::vector<std::string> RequestLog(size_t count) {
    // The log comes from another process, so the captured output is read afresh each round, 1000
    // times 10 ms apart, or about 10 seconds of sleep at most. When time runs out the lines found
    // so far are returned, and the caller's comparison shows what is missing. Lines beyond count
    // are returned too.
    std::vector<std::string> all;
    for (int i = 0; i < 1000; ++i) {
      all = LogMessages(proc->Stdout());
      auto it = std::find_if(all.begin(), all.end(), [](const std::string& m) {
        return m.rfind("Server listening on", 0) == 0;
      });
      if (it != all.end()) all.erase(all.begin(), it + 1);
      if (all.size() >= count) break;
      std::this_thread::sleep_for(10ms);
    }
    return all;
  }
};

// Leaves a Unix socket's file at path.
bool BindUnixSocket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void ExpectJSONError(const Response& r, int status, std::string_view message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.body, "{\"error\":\"" + std::string(message) + "\"}\n");
}

TEST(APIWireTest, AnswersByteForByte) {
  Server s;
  ASSERT_TRUE(s.Up());

  Response post = s.Do("POST", "a.md", "# Plan\n");
  EXPECT_EQ(post.statusLine, "HTTP/1.1 201 Created");
  EXPECT_EQ(HeaderNames(post),
            (std::vector<std::string>{"Content-Length", "Date"}));
  EXPECT_EQ(post.Header("Content-Length").value_or(""), "0");

  Response put = s.Do("PUT", "a.md", "# Plan\nsecond\n");
  EXPECT_EQ(put.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(HeaderNames(put),
            (std::vector<std::string>{"Content-Length", "Date"}));
  EXPECT_EQ(put.Header("Content-Length").value_or(""), "0");

  // Query strings, ranges and conditions change nothing. The one header
  // added is the document's tag: the SHA-256 of its bytes.
  Response get = ParseResponse(Exchange(
      s.port, Request("GET", "/api/a.md?x=1", s.port, std::nullopt,
                      "Range: bytes=0-1\r\nIf-Modified-Since: Sat, 01 "
                      "Jan 2050 00:00:00 GMT\r\nIf-None-Match: *\r\n")));
  EXPECT_EQ(get.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(HeaderNames(get),
            (std::vector<std::string>{"Content-Length", "Content-Type", "Date",
                                      "ETag"}));
  // printf '# Plan\nsecond\n' | sha256sum
  EXPECT_EQ(
      get.Header("ETag").value_or(""),
      "\"d0866dcfb9f67e239226de18c768da3a9b77c44f3690e220bcc7df63647eb137\"");
  EXPECT_EQ(get.Header("Content-Type").value_or(""), "text/plain");
  EXPECT_EQ(get.body, "# Plan\nsecond\n");
  EXPECT_EQ(ReadFile(s.data + "/a.md"), "# Plan\nsecond\n");

  Response del = s.Do("DELETE", "a.md");
  EXPECT_EQ(del.statusLine, "HTTP/1.1 204 No Content");
  EXPECT_EQ(HeaderNames(del), std::vector<std::string>{"Date"});

  Response missing = s.Do("GET", "a.md");
  ExpectJSONError(missing, 404, "file not found");
  EXPECT_EQ(missing.Header("Content-Length").value_or(""), "27");

  // A HEAD answer announces a body it does not carry: read to the close.
  Conn hc(s.port);
  ASSERT_TRUE(hc.Send(Request("HEAD", "/api/a.md", s.port, std::nullopt,
                              "Connection: close\r\n")));
  Response head = ParseResponse(hc.ReadAll(10s));
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(head.body, "");
  ExpectJSONError(s.Do("PATCH", "a.md", "x"), 405, "method not allowed");

  const std::string cause =
      "open " + s.data + "/a.md: no such file or directory";
  EXPECT_EQ(s.RequestLog(6), (std::vector<std::string>{
                                 "POST request for file: a.md",
                                 "PUT request for file: a.md",
                                 "GET request for file: a.md",
                                 "DELETE request for file: a.md",
                                 "GET request for file: a.md",
                                 "Error reading file a.md: " + cause,
                             }));
}

TEST(APIWireTest, LargeDocumentsRoundTrip) {
  Server s;
  ASSERT_TRUE(s.Up());
  std::string big;
  // The values run from 0 to 250, so the document holds NUL, CR, LF and bytes that are not valid
  // UTF-8. The pattern repeats every 251 bytes, out of step with buffers sized in powers of two,
  // so a lost or repeated block shows.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>(i * 7 % 251);
  EXPECT_EQ(s.Do("PUT", "big.md", big).status, 200);
  Response get = s.Do("GET", "big.md");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, big);
  EXPECT_EQ(get.Header("Content-Length").value_or(""), "200000");

  // Sizes about each way a document is sent, one after another on one
  // connection: nothing of one answer may show in the next.
  Conn c(s.port);
  // One byte below, at and above 16 KiB and 1 MiB, with 64 KiB between them and 3 MiB beyond.
  for (size_t size : {16383u, 16384u, 16385u, 65536u, 1048575u, 1048576u,
                      1048577u, 3u << 20}) {
    // The size shifts the pattern, so each document starts with a different byte: 16384 % 253 is
    // 192, 16385 % 253 is 193. Bytes left over from the previous answer would therefore not match.
    std::string doc;
    for (size_t i = 0; i < size; ++i)
      doc += static_cast<char>((i * 31 + size) % 253);
    ASSERT_EQ(s.Do("PUT", "sized.md", doc).status, 200) << size;
    ASSERT_TRUE(c.Send(Request("GET", "/api/sized.md", s.port)));
    Response r = ParseResponse(c.ReadResponse(10s));
    EXPECT_EQ(r.status, 200) << size;
    EXPECT_FALSE(r.chunked) << size;
    EXPECT_EQ(r.Header("Content-Length").value_or(""), std::to_string(size));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies, up to 3 MiB each, on
    // a mismatch.
    EXPECT_TRUE(r.body == doc) << size << " bytes came back different";
  }
}

TEST(APIWireTest, TruncatedBodyLeavesTheDocumentUntouched) {
  Server s;
  WriteFile(s.data + "/a.md", "keep me");
  ASSERT_TRUE(s.Up());
  Conn c(s.port);
  ASSERT_TRUE(
      c.Send("PUT /api/a.md HTTP/1.1\r\nHost: x\r\nContent-Length: "
             "100\r\n\r\npartial"));
  // Closes only the sending side: the server sees the body end after 7 of the 100 announced bytes,
  // while the answer can still be read here.
  c.ShutdownWrite();
  Response r = ParseResponse(c.ReadResponse(10s));
  ExpectJSONError(r, 400, "invalid request body");
  EXPECT_EQ(ReadFile(s.data + "/a.md"), "keep me");
  EXPECT_EQ(s.RequestLog(2), (std::vector<std::string>{
                                 "PUT request for file: a.md",
                                 "Error reading request body: unexpected EOF",
                             }));
  EXPECT_EQ(fs::directory_iterator(s.data)->path().filename(), "a.md");
}

TEST(APIWireTest, BodyBound) {
  Server s;
  WriteFile(s.data + "/a.md", "keep me");
  ASSERT_TRUE(s.Up());
  const size_t bound = 32 * 1024 * 1024;

  {  // Announced too large: refused at once, without "100 Continue".
    Conn c(s.port);
    // 33554433 is 32 * 1024 * 1024 + 1, one byte over the bound. No body is sent, so the answer
    // must come from the announced length alone.
    ASSERT_TRUE(
        c.Send("PUT /api/a.md HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
               "Content-Length: 33554433\r\n\r\n"));
    std::string raw = c.ReadResponse(10s);
    EXPECT_EQ(raw.find("100 Continue"), std::string::npos) << raw;
    Response r = ParseResponse(raw);
    ExpectJSONError(r, 400, "invalid request body");
    // The body was not taken in, so the connection cannot be reused: what the client still sends
    // would be read as its next request.
    EXPECT_EQ(r.Header("Connection").value_or(""), "close");
    EXPECT_TRUE(c.PeerClosed(10s));
  }
  {  // Streamed past the bound in chunks.
    Conn c(s.port);
    ASSERT_TRUE(
        c.Send("POST /api/a.md HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
               "chunked\r\n\r\n"));
    // Chunk sizes are hexadecimal: 100000 is 1 MiB. The loop below sends up to 32 + 1 of them, so
    // the last one crosses the bound.
    const std::string chunk =
        "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
    bool sent = true;
    // The server may refuse and close before everything is sent, so a failed Send ends the loop
    // without failing the test. The result of the final empty chunk is ignored for the same
    // reason.
    for (size_t i = 0; i < bound / 0x100000 + 1 && sent; ++i)
      sent = c.Send(chunk);
    c.Send("0\r\n\r\n");
    Response r = ParseResponse(c.ReadResponse(20s));
    ExpectJSONError(r, 400, "invalid request body");
    EXPECT_EQ(r.Header("Connection").value_or(""), "close");
    EXPECT_TRUE(c.PeerClosed(10s));
  }
  EXPECT_EQ(ReadFile(s.data + "/a.md"), "keep me");
  // Compared before the accepted PUT below, which would add a line of its own.
  EXPECT_EQ(s.RequestLog(4),
            (std::vector<std::string>{
                "PUT request for file: a.md",
                "Error reading request body: request body too large",
                "POST request for file: a.md",
                "Error reading request body: request body too large",
            }));

  // Exactly the bound is a document.
  Conn c(s.port);
  ASSERT_TRUE(
      c.Send(Request("PUT", "/api/a.md", s.port, std::string(bound, 'z'))));
  EXPECT_EQ(ParseResponse(c.ReadResponse(30s)).status, 200);
  EXPECT_EQ(fs::file_size(s.data + "/a.md"), bound);
}

TEST(APIWireTest, CrossOriginWritesAreRefused) {
  Server s;
  WriteFile(s.data + "/a.md", "mine");
  ASSERT_TRUE(s.Up());
  const std::string self = "http://127.0.0.1:" + std::to_string(s.port);
  struct Case {
    std::string method, headers;
    int status;
  };
  const Case cases[] = {
      {"PUT", "Origin: http://evil.example\r\n", 403},
      {"POST", "Origin: null\r\n", 403},
      {"DELETE", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"PUT", "Origin: " + self + "\r\nSec-Fetch-Site: same-site\r\n", 403},
      {"GET", "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\n",
       200},
      {"PUT", "Origin: " + self + "\r\n", 200},
      {"PUT", "Origin: http://evil.example\r\nSec-Fetch-Site: same-origin\r\n",
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.headers);
    std::optional<std::string_view> body;
    if (c.method == "PUT" || c.method == "POST") body = "theirs";
    Response r = s.Do(c.method, "a.md", body, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      ExpectJSONError(r, 403, "cross-origin request refused");
      EXPECT_EQ(ReadFile(s.data + "/a.md"), "mine");
    }
  }
  std::vector<std::string> log = s.RequestLog(11);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) {
                            return l.starts_with(
                                "Cross-origin request refused for file: a.md (");
                          }),
            4)
      << testing::PrintToString(log);
  EXPECT_EQ(ReadFile(s.data + "/a.md"), "theirs");
}

// The file system's answers, the permission cases with the server running as
// nobody: root would pass every permission check.
TEST(APIFileSystemTest, Situations) {
  Unprivileged user;
  ASSERT_FALSE(HasFailure());
  const uid_t uid = user.uid;
  const gid_t gid = user.gid;
  Server s({}, /*makeData=*/true, /*launch=*/false);
  s.Launch(user.Options());
  const std::string& d = s.data;
  auto own = [&](const std::string& p, mode_t mode) {
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  };
  own(d, 0755);
  fs::create_directory(d + "/empty.md");
  own(d + "/empty.md", 0755);
  fs::create_directory(d + "/full.md");
  own(d + "/full.md", 0755);
  WriteFile(d + "/full.md/x", "");
  WriteFile(d + "/secret.md", "hidden");
  own(d + "/secret.md", 0200);  // write-only for its owner
  WriteFile(d + "/readonly.md", "fixed");
  own(d + "/readonly.md", 0444);
  fs::create_directory(d + "/locked");
  WriteFile(d + "/locked/doc.md", "old");
  own(d + "/locked/doc.md", 0644);  // writable, but its directory is not
  own(d + "/locked", 0555);
  WriteFile(d + "/target.md", "through the link");
  own(d + "/target.md", 0644);
  fs::create_symlink("target.md", d + "/link.md");
  ASSERT_TRUE(s.Up());

  struct Case {
    std::string method, name;
    int status;
    std::string cause;  // of the error line, "" for success
  };
  const Case cases[] = {
      {"GET", "nosub/a.md", 404,
       "open " + d + "/nosub/a.md: no such file or directory"},
      {"PUT", "nosub/a.md", 500,
       "open " + d + "/nosub/a.md: no such file or directory"},
      {"GET", "empty.md", 404, "read " + d + "/empty.md: is a directory"},
      {"POST", "empty.md", 500, "open " + d + "/empty.md: is a directory"},
      {"DELETE", "full.md", 404,
       "remove " + d + "/full.md: directory not empty"},
      {"DELETE", "empty.md", 204, ""},
      {"GET", "secret.md", 404, "open " + d + "/secret.md: permission denied"},
      {"PUT", "readonly.md", 500,
       "open " + d + "/readonly.md: permission denied"},
      {"GET", "locked/doc.md", 200, ""},
      {"PUT", "locked/doc.md", 500,
       "open " + d + "/locked/doc.md: permission denied"},
      {"POST", "locked/new.md", 500,
       "open " + d + "/locked/new.md: permission denied"},
      {"DELETE", "locked/doc.md", 404,
       "remove " + d + "/locked/doc.md: permission denied"},
      {"GET", "link.md", 200, ""},
      {"PUT", "link.md", 200, ""},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.name);
    std::optional<std::string_view> body;
    if (c.method == "PUT" || c.method == "POST") body = "new";
    Response r = s.Do(c.method, c.name, body);
    EXPECT_EQ(r.status, c.status);
    want.push_back(c.method + " request for file: " + c.name);
    if (!c.cause.empty()) {
      std::string op = c.method == "GET"      ? "Error reading file "
                       : c.method == "DELETE" ? "Error deleting file "
                                              : "Error writing file ";
      want.push_back(op + c.name + ": " + c.cause);
    }
  }
  EXPECT_EQ(s.RequestLog(want.size()), want);
  // Readable again for this process, which may be the server's user.
  ASSERT_EQ(::chmod((d + "/secret.md").c_str(), 0600), 0);
  EXPECT_EQ(ReadFile(d + "/secret.md"), "hidden");
  EXPECT_EQ(ReadFile(d + "/readonly.md"), "fixed");
  EXPECT_EQ(ReadFile(d + "/locked/doc.md"), "old");
  EXPECT_EQ(ReadFile(d + "/target.md"), "new");
  EXPECT_TRUE(fs::is_symlink(d + "/link.md"));
  EXPECT_TRUE(fs::exists(d + "/full.md/x"));
  EXPECT_FALSE(fs::exists(d + "/nosub"));
  EXPECT_FALSE(fs::exists(d + "/empty.md"));
}

// A document's lock file name taken by something that is no lock file (a
// folder, a link, a socket): a save or delete that needs the lock is
// refused naming that file, not the document; one that needs none goes on;
// what is in the way is left as it is. A FIFO can be locked like a file.
TEST(APIFileSystemTest, LockNameTakenByAnotherFile) {
  Server s;
  ASSERT_TRUE(s.Up());
  const std::string d = s.data;
  const std::string lock = d + "/.a.md.lock";
  WriteFile(d + "/elsewhere", "not to be touched");
  struct Case {
    const char* kind;
    std::function<void()> plant;
    std::string cause;  // empty: the lock is taken
  };
  const Case cases[] = {
      {"folder", [&] { fs::create_directory(lock); }, "is a directory"},
      {"link", [&] { fs::create_symlink(d + "/elsewhere", lock); },
       "too many levels of symbolic links"},
      {"socket", [&] { ASSERT_TRUE(BindUnixSocket(lock)); },
       "no such device or address"},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    WriteFile(d + "/a.md", "old");
    c.plant();
    const std::string any = "If-Match: *\r\n";
    Response put = s.Do("PUT", "a.md", "conditional", any);
    Response del = s.Do("DELETE", "a.md", std::nullopt, any);
    if (c.cause.empty()) {
      EXPECT_EQ(put.status, 200);
      EXPECT_EQ(del.status, 204);
      EXPECT_FALSE(fs::exists(d + "/a.md"));
    } else {
      ExpectJSONError(put, 500, "failed to update file");
      EXPECT_EQ(del.status, 404);
      EXPECT_EQ(ReadFile(d + "/a.md"), "old");
      std::string log = s.proc->Stdout();
      const std::string said = "lock file .a.md.lock: " + c.cause;
      EXPECT_NE(log.find("Error writing file a.md: write " + d + "/a.md: " +
                         said),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("Error deleting file a.md: remove " + d + "/a.md: " +
                         said),
                std::string::npos)
          << log;
      // A save that asks for nothing needs no lock.
      EXPECT_EQ(s.Do("PUT", "a.md", "unconditional").status, 200);
      EXPECT_EQ(ReadFile(d + "/a.md"), "unconditional");
    }
    EXPECT_TRUE(fs::exists(fs::symlink_status(lock))) << "removed";
    fs::remove(lock);
  }
  EXPECT_EQ(ReadFile(d + "/elsewhere"), "not to be touched");
}

TEST(APIFileSystemTest, MissingDataDirectoryIsNotCreated) {
  Server s({}, /*makeData=*/false);
  ASSERT_TRUE(s.Up());
  ExpectJSONError(s.Do("GET", "a.md"), 404, "file not found");
  ExpectJSONError(s.Do("DELETE", "a.md"), 404, "file not found");
  ExpectJSONError(s.Do("POST", "a.md", "x"), 500, "failed to create file");
  ExpectJSONError(s.Do("PUT", "a.md", "x"), 500, "failed to update file");
  // Four failed requests log two lines each, so the last of the 8 is the error of the PUT.
  EXPECT_EQ(s.RequestLog(8).back(), "Error writing file a.md: open " + s.data +
                                        "/a.md: no such file or directory");
  EXPECT_FALSE(fs::exists(s.data));
}

// A write that runs out of space leaves the old document whole and no
// temporary file: the data directory is a tiny tmpfs in the server's own
// mount namespace.
TEST(APIFileSystemTest, FullDiskKeepsTheOldDocument) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Server s({}, /*makeData=*/true, /*launch=*/false);
  // The sh after the script becomes $0 and the data path $1. After the mount, shift drops the path
  // and exec runs the rest, the server's command line, in the same process, so proc->pid() is the
  // server's. If the mount fails, the && chain ends the shell and the server never comes up.
  s.Launch({"unshare", "-m", "--propagation", "private", "sh", "-c",
            "mount -t tmpfs -o size=256k tmpfs \"$1\" && shift && exec \"$@\"",
            "sh", s.data});
  if (!s.Up())
    GTEST_SKIP() << "the tmpfs mount was refused: " << s.proc->Stderr();
  // The new document alone would fit into 256 KiB, but not beside the old one: 100 + 200 = 300
  // KiB. The save fails because the old content is kept until the new is complete.
  const std::string old(100 * 1024, 'o');
  ASSERT_EQ(s.Do("PUT", "a.md", old).status, 200);
  Response r = s.Do("PUT", "a.md", std::string(200 * 1024, 'n'));
  ExpectJSONError(r, 500, "failed to update file");
  EXPECT_EQ(s.Do("GET", "a.md").body, old);
  std::vector<std::string> log = s.RequestLog(4);
  ASSERT_GE(log.size(), 3u);
  // Index 2 follows the two PUT request lines. The cause names the document, not the temporary
  // file being written.
  EXPECT_EQ(log[2], "Error writing file a.md: write " + s.data +
                        "/a.md: no space left on device");

  // The server's view of its data directory holds the document alone.
  std::set<std::string> names;
  // The tmpfs is mounted only in the server's namespace; s.data opened directly would show the
  // directory beneath it. The root entry in /proc leads to the server's view.
  for (const auto& e : fs::directory_iterator(
           "/proc/" + std::to_string(s.proc->pid()) + "/root" + s.data)) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>{"a.md"});
}

// Many writers and readers on one document: every read is one whole
// version, and so is the end result.
TEST(APIConcurrencyTest, ReadersSeeWholeVersions) {
  Server s;
  ASSERT_TRUE(s.Up());
  // Each version is one letter repeated, with its own length from 3000 to 31000 bytes, so a cut or
  // mixed read equals none of them.
  std::vector<std::string> versions;
  for (int i = 0; i < 8; ++i) {
    versions.push_back(std::string(static_cast<size_t>(3000 + i * 4000),
                                   static_cast<char>('a' + i)));
  }
  // Puts a document in place first, so that no reader can meet a 404.
  ASSERT_EQ(s.Do("PUT", "a.md", versions[0]).status, 200);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 8; ++w) {
    // w is copied because the loop changes it while the threads run; the rest is shared by
    // reference and outlives the joins. Failures are counted in bad and checked after the threads
    // end.
    threads.emplace_back([&, w] {
      Conn c(s.port);
      for (int i = 0; i < 25; ++i) {
        // Each writer starts at another version and moves through all eight, so neighbouring saves
        // differ in length and letter.
        const std::string& v = versions[static_cast<size_t>((w + i) % 8)];
        if (!c.Send(Request("PUT", "/api/a.md", s.port, v)) ||
            ParseResponse(c.ReadResponse(10s)).status != 200) {
          ++bad;
          return;
        }
      }
    });
  }
  for (int rd = 0; rd < 8; ++rd) {
    threads.emplace_back([&] {
      Conn c(s.port);
      while (!stop.load()) {
        Response r;
        // If Send fails, r keeps its empty body, which matches no version and is counted as bad.
        if (c.Send(Request("GET", "/api/a.md", s.port)))
          r = ParseResponse(c.ReadResponse(10s));
        ++reads;
        if (r.status != 200 || std::find(versions.begin(), versions.end(),
                                         r.body) == versions.end()) {
          ++bad;
          return;
        }
      }
    });
  }
  // The writers are the first eight threads. They are joined before stop is set, so the readers
  // keep reading during all 200 saves; joining a reader before that would wait on a loop that has
  // no reason to end.
  for (int w = 0; w < 8; ++w) threads[static_cast<size_t>(w)].join();
  stop = true;
  for (size_t t = 8; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  std::string final = ReadFile(s.data + "/a.md");
  // Which save comes last is left to scheduling, so any whole version is accepted.
  EXPECT_NE(std::find(versions.begin(), versions.end(), final), versions.end());
  EXPECT_EQ(fs::directory_iterator(s.data)->path().filename(), "a.md");
}

// Two instances on one folder, and two writers that each read the document
// and then save on the tag they read, at the same time, one through each
// instance: in every round exactly one save wins, and the document is its
// version; the other is answered 412 and lost nothing acknowledged.
TEST(APIConcurrencyTest, TwoInstancesOnOneFolderRaceConditionally) {
  Server a;
  Server b(/*prefix=*/{}, /*makeData=*/false, /*launch=*/false);
  b.Spawn(a.data);
  ASSERT_TRUE(a.Up());
  ASSERT_TRUE(b.Up());
  ASSERT_EQ(a.Do("PUT", "race.md", "round 0\n").status, 200);
  Server* servers[] = {&a, &b};
  constexpr int kRounds = 60;
  int won[2] = {0, 0};
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string tags[2], bodies[2];
    for (int w = 0; w < 2; ++w) {
      Response got = servers[w]->Do("GET", "race.md");
      ASSERT_EQ(got.status, 200);
      tags[w] = got.Header("ETag").value_or("");
      bodies[w] = "round " + std::to_string(round) + " by writer " +
                  std::to_string(w) + "\n";
    }
    ASSERT_EQ(tags[0], tags[1]);
    Response put[2];
    std::thread other([&] {
      put[1] =
          b.Do("PUT", "race.md", bodies[1], "If-Match: " + tags[1] + "\r\n");
    });
    put[0] = a.Do("PUT", "race.md", bodies[0], "If-Match: " + tags[0] + "\r\n");
    other.join();
    std::multiset<int> statuses = {put[0].status, put[1].status};
    ASSERT_EQ(statuses, (std::multiset<int>{200, 412}));
    const int w = put[0].status == 200 ? 0 : 1;
    ++won[w];
    EXPECT_EQ(put[w].Header("ETag").value_or(""),
              b.Do("GET", "race.md").Header("ETag").value_or("-"));
    EXPECT_EQ(ReadFile(a.data + "/race.md"), bodies[w]);
    EXPECT_EQ(put[1 - w].body, "{\"error\":\"precondition failed\"}\n");
  }
  EXPECT_EQ(won[0] + won[1], kRounds);
  EXPECT_EQ(TreeNames(a.data), std::set<std::string>{"race.md"});
}

}  // namespace
}  // namespace scribbet::integration
