// The notes folder under /files/ seen from outside the built binary: the
// listing and its rules, search, the folder's files and attachments, with
// the bytes on the wire and the log lines.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/platform/base/fd.h"
#include "backend/testing/support.h"
#include "backend/testing/unprivileged.h"

namespace scribbet::integration {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Tue, 14 Nov 2023 22:13:20 GMT
constexpr time_t kMtime = 1700000000;
const std::string kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string kMtimeJSON = "2023-11-14T22:13:20.250Z";

// A running scribbet whose data directory is data/ in a scratch directory,
// with an empty front end.
struct Folder : ServerProcess {
  std::string data = dir / "data";

  explicit Folder(bool launch = true) {
    fs::create_directories(data);
    fs::create_directories(dir / "frontend/dist");
    ::chmod(dir.path().c_str(), 0755);  // reachable by an unprivileged server
    if (launch) Launch();
  }
  void Launch(std::vector<std::string> prefix = {}) {
    SpawnOptions o;
    o.prefix = std::move(prefix);
    Launch(std::move(o));
  }
  void Launch(SpawnOptions o) { Spawn(data, std::move(o)); }

  void Put(const std::string& name, const std::string& content) {
    fs::create_directories(fs::path(data + "/" + name).parent_path());
    WriteFile(data + "/" + name, content);
  }

  Response Do(std::string_view method, std::string_view target,
              std::optional<std::string_view> body = std::nullopt,
              std::string_view extra = "") {
    return ParseResponse(
        Exchange(port,
                 Request(method, target, port, body,
                         std::string(extra) + "Connection: close\r\n"),
                 20s));
  }

  // The log's messages after the start-up lines. Every line of a request is
  // written before its answer is sent, so none is missing once it is in.
  std::vector<std::string> Log() {
    std::vector<std::string> all = LogMessages(proc->Stdout());
    auto it = std::find_if(all.begin(), all.end(), [](const std::string& m) {
      return m.starts_with("Server listening on");
    });
    if (it != all.end()) all.erase(all.begin(), it + 1);
    return all;
  }
};

void ExpectJSONError(const Response& r, int status, std::string_view message) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(r.body, "{\"error\":\"" + std::string(message) + "\"}\n");
}

TEST(FilesListingTest, WhatIsListed) {
  Folder f(/*launch=*/false);
  const std::string& d = f.data;
  f.Put("a.md", "# A\n");
  f.Put("notes/plan.md", "12345");
  f.Put("notes/img.png", "png");
  f.Put(".hidden.md", "x");
  f.Put(".a.md.0123456789abcdef.tmp", "a save in progress");
  f.Put(".git/config", "x");
  f.Put("dir.md/inside.md", "x");
  f.Put("bad\xff.md"s, "x");
  fs::create_directory_symlink("notes", d + "/linkdir");
  fs::create_symlink("notes/plan.md", d + "/link.md");
  fs::create_symlink("nowhere", d + "/broken.md");
  ASSERT_EQ(::mkfifo((d + "/fifo.md").c_str(), 0644), 0);
  for (const char* p : {"a.md", "notes/plan.md", "notes/img.png"})
    Touch(d + "/" + p, kMtime, 250'999'999);
  f.Launch();
  ASSERT_TRUE(f.Up());

  const std::string want =
      "{\"files\":["
      "{\"name\":\"a.md\",\"size\":4,\"modified\":\"" +
      kMtimeJSON +
      "\",\"document\":true},"
      "{\"name\":\"link.md\",\"size\":5,\"modified\":\"" +
      kMtimeJSON +
      "\",\"document\":true},"
      "{\"name\":\"notes/img.png\",\"size\":3,\"modified\":\"" +
      kMtimeJSON +
      "\",\"document\":false},"
      "{\"name\":\"notes/plan.md\",\"size\":5,\"modified\":\"" +
      kMtimeJSON +
      "\",\"document\":true}"
      "],\"truncated\":false}\n";
  Response get = f.Do("GET", "/files/");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(get.body, want);
  // An empty query is the listing too.
  EXPECT_EQ(f.Do("GET", "/files/?q=").body, want);
  Response head = f.Do("HEAD", "/files/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length").value_or(""),
            std::to_string(want.size()));
  EXPECT_EQ(head.body, "");

  // The route is "/files/" and nothing else: the front end keeps the rest.
  for (const char* path : {"/files", "/api/", "/api", "/filesx/"}) {
    Response r = f.Do("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  EXPECT_EQ(f.Log(), (std::vector<std::string>{"List request", "List request",
                                               "List request"}));
}

// The data directory cannot be read: 500 with the cause in the log, and in
// the listing's answer what the person can do about it. Run as an
// unprivileged user, since root may read anything.
TEST(FilesListingTest, UnreadableDataDirectory) {
  Unprivileged user;
  ASSERT_FALSE(HasFailure());
  Folder f(/*launch=*/false);
  f.Put("a.md", "text");
  ASSERT_EQ(::chmod(f.data.c_str(), 0), 0);
  f.Launch(user.Options());
  ASSERT_TRUE(f.Up());
  Response list = f.Do("GET", "/files/");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(list.body,
            "{\"error\":\"failed to list files\",\"detail\":\"The data "
            "directory " +
                f.data + " cannot be read by " + user.name +
                ", the user scribbet runs as (permission denied). Give " +
                user.name +
                " read and write access to it, run scribbet as its owner, or "
                "start scribbet with --data-dir set to the folder of your "
                "notes.\"}\n");
  ExpectJSONError(f.Do("GET", "/files/?q=text"), 500, "failed to search files");
  ::chmod(f.data.c_str(), 0755);
  const std::string cause = "open " + f.data + ": permission denied";
  EXPECT_EQ(f.Log(),
            (std::vector<std::string>{
                "List request", "Error listing files: " + cause,
                "Search request: text", "Error searching files: " + cause}));
}

// A data directory that is not there: the answer says which, and what to do.
TEST(FilesListingTest, MissingDataDirectory) {
  Folder f(/*launch=*/false);
  fs::remove(f.data);
  f.Launch();
  ASSERT_TRUE(f.Up());
  Response list = f.Do("GET", "/files/");
  EXPECT_EQ(list.status, 500);
  EXPECT_EQ(list.body,
            "{\"error\":\"failed to list files\",\"detail\":\"The data "
            "directory " +
                f.data + " does not exist. Create it (mkdir -p " + f.data +
                "), or start scribbet with --data-dir set to the folder of "
                "your notes.\"}\n");
  EXPECT_EQ(f.Log(), (std::vector<std::string>{
                         "List request", "Error listing files: open " + f.data +
                                             ": no such file or directory"}));
}

// Entries that cannot be looked into are left out, the rest listed.
TEST(FilesListingTest, UnreadableEntriesAreLeftOut) {
  Unprivileged user;
  ASSERT_FALSE(HasFailure());
  Folder f(/*launch=*/false);
  f.Put("closed/a.md", "x");
  f.Put("unsearchable/b.md", "x");
  f.Put("c.md", "x");
  ASSERT_EQ(::chmod((f.data + "/closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod((f.data + "/unsearchable").c_str(), 0444), 0);
  f.Launch(user.Options());
  ASSERT_TRUE(f.Up());
  Response r = f.Do("GET", "/files/");
  ::chmod((f.data + "/closed").c_str(), 0755);
  ::chmod((f.data + "/unsearchable").c_str(), 0755);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"c.md\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("a.md"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("b.md"), std::string::npos) << r.body;
}

// Links planted to the kernel's own files (a "regular file" of size 0 that
// reads the server's page map, another that reads its status) are no
// documents: left out of the listing, never searched, refused by /files/
// and by the document API as a FIFO is.
TEST(FilesListingTest, KernelFilesAreRefused) {
  Folder f(/*launch=*/false);
  f.Put("a.md", "VmRSS is a word here\n");
  fs::create_symlink("/proc/self/pagemap", f.data + "/x.md");
  fs::create_symlink("/proc/self/status", f.data + "/status.md");
  fs::create_symlink("/proc/self/status", f.data + "/status.txt");
  fs::create_directory_symlink("/proc/self", f.data + "/self");
  f.Launch();
  ASSERT_TRUE(f.Up());
  Response list = f.Do("GET", "/files/");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"a.md\""), std::string::npos) << list.body;
  for (const char* name : {"x.md", "status", "self"})
    EXPECT_EQ(list.body.find(name), std::string::npos) << list.body;
  for (const char* query : {"VmRSS", "a", "\u00e9", "pid"}) {
    Response r = f.Do("GET", "/files/?q="s + query);
    EXPECT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.body.find("status"), std::string::npos) << query << r.body;
    EXPECT_EQ(r.body.find("x.md"), std::string::npos) << query << r.body;
  }
  for (const char* target :
       {"/files/x.md", "/files/status.txt", "/files/self/status"}) {
    Response r = f.Do("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
  for (const char* target : {"/api/x.md", "/api/status.md"})
    ExpectJSONError(f.Do("GET", target), 404, "file not found");
  const std::vector<std::string> log = f.Log();
  const std::string refused = "Error reading file x.md: open " + f.data +
                              "/x.md: not a regular file (kernel file system)";
  EXPECT_NE(std::find(log.begin(), log.end(), refused), log.end());
}

// Every answer under /files/, the handler's own as much as the files it
// serves, is sandboxed and never sniffed.
TEST(FilesRouteTest, EveryAnswerIsSandboxed) {
  Folder f;
  f.Put("a.md", "text");
  f.Put("img/a.png", "png");
  ASSERT_TRUE(f.Up());
  struct Case {
    const char* method;
    std::string target;
    std::optional<std::string_view> body;
    int status;
  };
  const Case cases[] = {
      {"GET", "/files/", std::nullopt, 200},
      {"HEAD", "/files/", std::nullopt, 200},
      {"GET", "/files/?q=text", std::nullopt, 200},
      {"GET", "/files/?q=%ZZ", std::nullopt, 400},
      {"POST", "/files/", "", 405},
      {"DELETE", "/files/img/a.png", "", 405},
      {"GET", "/files/img/a.png", std::nullopt, 200},
      {"GET", "/files/missing.png", std::nullopt, 404},
      {"PUT", "/files/img/b.png", "png", 201},
      {"PUT", "/files/img/b.png", "png2", 200},
      {"PUT", "/files/.hidden.png", "x", 400},
      {"PUT", "/files/c.md", "x", 400},
  };
  for (const Case& c : cases) {
    Response r = f.Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Content-Security-Policy").value_or("<none>"), "sandbox")
        << c.method << " " << c.target;
    EXPECT_EQ(r.Header("X-Content-Type-Options").value_or("<none>"), "nosniff")
        << c.method << " " << c.target;
  }
}

// A client with the smallest receive window, which reads nothing until
// it is told to.
class Stalled {
 public:
  explicit Stalled(int port)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int small = 1;  // before the connection, so that its window stays small
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool ok() const { return ok_; }
  bool Send(std::string_view bytes) {
    return ::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until the peer has sent want bytes or closes, or 20 s pass.
  std::string Read(size_t want) {
    timeval tv{20, 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[64 * 1024];
    while (out.size() < want) {
      ssize_t n = ::recv(fd_.Get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  base::UniqueFd fd_;
  bool ok_ = false;
};

// Clients that ask for the listing of a large folder and do not read it
// hold up no one: a client that reads is answered in full meanwhile, and
// each of them, once it reads, gets the same whole listing.
TEST(FilesListingTest, ClientsThatDoNotReadHoldUpNoOne) {
  Folder f(/*launch=*/false);
  constexpr int kFiles = 12'000;  // a listing larger than socket buffers
  for (int d = 0; d < 60; ++d) {
    const std::string dir = f.data + "/folder-" + std::to_string(d);
    fs::create_directories(dir);
    for (int i = 0; i < kFiles / 60; ++i)
      WriteFile(dir + "/a-rather-long-note-name-" + std::to_string(i) + ".md",
                "x");
  }
  f.Launch();
  ASSERT_TRUE(f.Up());
  const std::string request =
      Request("GET", "/files/", f.port, std::nullopt, "Connection: close\r\n");
  const std::string whole = Exchange(f.port, request, 20s);
  const Response first = ParseResponse(whole);
  ASSERT_EQ(first.status, 200);
  ASSERT_GT(first.body.size(), 1u << 20);
  std::vector<std::unique_ptr<Stalled>> stalled;
  for (int i = 0; i < 40; ++i) {
    stalled.push_back(std::make_unique<Stalled>(f.port));
    ASSERT_TRUE(stalled.back()->ok());
    ASSERT_TRUE(stalled.back()->Send(request));
  }
  std::this_thread::sleep_for(200ms);
  const Response reader = f.Do("GET", "/files/");
  EXPECT_EQ(reader.status, 200);
  EXPECT_EQ(reader.body, first.body);
  // A few of them read theirs now; the rest leave unread.
  for (size_t i = 0; i < 4; ++i) {
    Response r = ParseResponse(stalled[i]->Read(whole.size()));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, first.body);
  }
  stalled.clear();
  EXPECT_EQ(f.Do("GET", "/files/").body, first.body);
}

// The folder's index of links, tags and headings through the listing
// route's query parameters, current at every request.
TEST(FilesIndexTest, LinksTagsAndHeadings) {
  Folder f;
  f.Put("a.md", "# A\n\nSee [[b]] #food\n");
  f.Put("notes/b.md", "## B\nback to [a](../a.md)\n");
  ASSERT_TRUE(f.Up());
  Response links = f.Do("GET", "/files/?links=notes%2Fb.md");
  EXPECT_EQ(links.status, 200);
  EXPECT_EQ(links.Header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(links.body,
            "{\"name\":\"notes/b.md\",\"outgoing\":[{\"target\":\"a.md\","
            "\"text\":\"a\",\"line\":2,\"kind\":\"markdown\",\"resolved\":"
            "true}],\"backlinks\":[{\"name\":\"a.md\",\"line\":3,\"text\":"
            "\"See [[b]] #food\"}],\"truncated\":false}\n");
  EXPECT_EQ(f.Do("GET", "/files/?tags").body,
            "{\"tags\":[{\"tag\":\"food\",\"count\":1}],"
            "\"truncated\":false}\n");
  EXPECT_EQ(f.Do("GET", "/files/?headings=a.md").body,
            "{\"name\":\"a.md\",\"headings\":[{\"level\":1,\"text\":\"A\","
            "\"line\":1}],\"truncated\":false}\n");
  // A change is seen by the next request.
  f.Put("c.md", "#drink [[notes/b]]\n");
  EXPECT_EQ(f.Do("GET", "/files/?tag=%23Drink").body,
            "{\"tag\":\"drink\",\"documents\":[{\"name\":\"c.md\","
            "\"lines\":[{\"line\":1,\"text\":\"#drink [[notes/b]]\"}]}],"
            "\"truncated\":false}\n");
  EXPECT_NE(f.Do("GET", "/files/?links=notes/b.md").body.find("\"c.md\""),
            std::string::npos);
  ExpectJSONError(f.Do("GET", "/files/?links=missing.md"), 404,
                  "file not found");
  ExpectJSONError(f.Do("GET", "/files/?tag=%zz"), 400, "invalid index query");
  ExpectJSONError(f.Do("GET", "/files/?links="), 400, "invalid index query");
  ExpectJSONError(f.Do("GET", "/files/?headings=.hidden.md"), 404,
                  "file not found");
  // What another site's page may ask gets the answer a search gets: JSON
  // that no other type is sniffed from, in a sandbox; a HEAD, the head.
  for (const char* extra :
       {"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n",
        "Origin: http://evil.example\r\n"}) {
    SCOPED_TRACE(extra);
    for (const char* target : {"/files/?tags", "/files/?q=food"}) {
      Response r = f.Do("GET", target, std::nullopt, extra);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
      EXPECT_EQ(r.Header("X-Content-Type-Options").value_or(""), "nosniff");
      EXPECT_EQ(r.Header("Content-Security-Policy").value_or(""), "sandbox");
    }
  }
  Response head = f.Do("HEAD", "/files/?tags");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("Content-Length").value_or(""),
            std::to_string(f.Do("GET", "/files/?tags").body.size()));
  // The listing and search answer as before.
  EXPECT_NE(f.Do("GET", "/files/").body.find("\"files\""), std::string::npos);
  EXPECT_NE(f.Do("GET", "/files/?q=food").body.find("\"query\""),
            std::string::npos);
  const std::vector<std::string> log = f.Log();
  EXPECT_EQ(log.front(), "Index request: links=notes%2Fb.md");
}

TEST(FilesRouteTest, OtherMethodsAre405WithoutALogLine) {
  Folder f;
  f.Put("img/a.png", "png");
  ASSERT_TRUE(f.Up());
  struct Case {
    const char* method;
    const char* target;
  };
  const Case cases[] = {
      {"POST", "/files/"},           {"PUT", "/files/"},
      {"DELETE", "/files/"},         {"OPTIONS", "/files/?q=x"},
      {"POST", "/files/img/a.png"},  {"DELETE", "/files/img/a.png"},
      {"PATCH", "/files/img/a.png"}, {"get", "/files/"},
  };
  for (const Case& c : cases) {
    ExpectJSONError(f.Do(c.method, c.target, ""), 405, "method not allowed");
  }
  EXPECT_TRUE(fs::exists(f.data + "/img/a.png"));
  EXPECT_EQ(f.Log(), std::vector<std::string>{});
}

TEST(FilesSearchTest, FoldsCaseAndCutsLines) {
  Folder f;
  std::string longLine;
  for (int i = 0; i < 100; ++i) longLine += "très ";
  f.Put("été.md", "Un Été à Paris\n");
  f.Put("notes/long.md", "title\r\n" + longLine + "ÉTÉ" + longLine + "\r\n");
  f.Put("notes/other.md", "nothing\n");
  f.Put("img/été.png", "not a document");
  ASSERT_TRUE(f.Up());

  Response r = f.Do("GET", "/files/?q=%C3%A9t%C3%A9");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
  // 240 characters: 118 before the hit and 119 after it.
  std::string words;
  for (int i = 0; i < 23; ++i) words += "très ";
  const std::string cut = "ès " + words + "ÉTÉ" + words + "très";
  EXPECT_EQ(r.body,
            "{\"query\":\"été\",\"results\":["
            "{\"name\":\"notes/long.md\",\"inName\":false,\"matches\":["
            "{\"line\":2,\"text\":\"" +
                cut +
                "\",\"hits\":[[118,121]]}]},"
                "{\"name\":\"été.md\",\"inName\":true,\"matches\":["
                "{\"line\":1,\"text\":\"Un Été à Paris\",\"hits\":[[3,6]]}]}"
                "],\"truncated\":false}\n");
  ExpectJSONError(f.Do("GET", "/files/?q=%zz"), 400, "invalid search query");
  EXPECT_EQ(f.Log(), (std::vector<std::string>{
                         "Search request: été", "Search request: q=%zz",
                         "Error searching files: invalid percent escape in "
                         "query"}));
}

// A long query is answered whole but logged cut, at a character's
// boundary.
TEST(FilesSearchTest, LongQueryLoggedCut) {
  Folder f;
  std::string query, encoded;
  for (int i = 0; i < 150; ++i) query += "é", encoded += "%C3%A9";
  query += std::string(850, 'a');
  encoded += std::string(850, 'a');
  f.Put("a.md", query + "\n");
  ASSERT_TRUE(f.Up());
  Response r = f.Do("GET", "/files/?q=" + encoded);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("{\"query\":\"" + query + "\",\"results\":[{"),
            std::string::npos);
  const std::string shown = query.substr(0, 300 + 50) + "\u2026";
  EXPECT_EQ(f.Log(), std::vector<std::string>{"Search request: " + shown});
}

TEST(FilesSearchTest, Bounds) {
  Folder f;
  for (int i = 0; i < 205; ++i) {
    // A string on the left: GCC 12 at -O3 warns falsely of an overlap in
    // "literal" + std::string.
    f.Put(std::string("d") + std::to_string(1000 + i) + ".md", "word\n");
  }
  f.Put("d0999.md", "word\nword\nword\nword\nword\nword\n");
  ASSERT_TRUE(f.Up());
  Response r = f.Do("GET", "/files/?q=WORD");
  ASSERT_EQ(r.status, 200);
  size_t results = 0;
  for (size_t at = 0;
       (at = r.body.find("\"inName\":", at)) != std::string::npos; ++at)
    ++results;
  EXPECT_EQ(results, 200u);
  EXPECT_TRUE(r.body.ends_with("],\"truncated\":true}\n"));
  // The first document gives five of its six lines.
  std::string lines;
  for (int line = 1; line <= 5; ++line) {
    if (line > 1) lines += ',';
    lines += "{\"line\":" + std::to_string(line) +
             ",\"text\":\"word\",\"hits\":[[0,4]]}";
  }
  EXPECT_NE(
      r.body.find("{\"name\":\"d0999.md\",\"inName\":false,\"matches\":[" +
                  lines + "]}"),
      std::string::npos);
  EXPECT_NE(r.body.find("\"d1198.md\""), std::string::npos);
  EXPECT_EQ(r.body.find("\"d1199.md\""), std::string::npos);
}

// Other programs change the folder: the next search sees it, even a rewrite
// that keeps the size and the modification time.
TEST(FilesSearchTest, ChangesOnDiskAreSeenByTheNextSearch) {
  Folder f;
  f.Put("a.md", "alpha one\n");
  f.Put("b.md", "alpha two\n");
  ASSERT_TRUE(f.Up());
  auto names = [&](const char* q) {
    std::string body = f.Do("GET", std::string("/files/?q=") + q).body;
    std::vector<std::string> out;
    for (size_t at = 0;
         (at = body.find("{\"name\":\"", at)) != std::string::npos;) {
      at += 9;
      out.push_back(body.substr(at, body.find('"', at) - at));
    }
    return out;
  };
  EXPECT_EQ(names("alpha"), (std::vector<std::string>{"a.md", "b.md"}));
  struct stat st;
  ASSERT_EQ(::stat((f.data + "/a.md").c_str(), &st), 0);
  f.Put("a.md", "bravo one\n");
  Touch(f.data + "/a.md", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  fs::remove(f.data + "/b.md");
  f.Put("c.md", "bravo three\n");
  EXPECT_EQ(names("bravo"), (std::vector<std::string>{"a.md", "c.md"}));
  EXPECT_EQ(names("alpha"), std::vector<std::string>{});
}

// A search whose client has gone ends, giving its turn to the next one.
// Four slow searches hold every turn there is (each reads far more text
// than it could get through before its client leaves: one 24 MiB document
// under 1,500 names, on a single processor) and a fifth waits for one;
// their clients leave without reading; then a search is answered whole.
TEST(FilesSearchTest, SearchesWhoseClientsLeaveStopAndGiveWay) {
  Folder f(/*launch=*/false);
  f.Put("big.md", std::string(24 << 20, '-'));
  fs::create_directories(f.data + "/many");
  for (int i = 0; i < 1500; ++i)
    fs::create_hard_link(f.data + "/big.md",
                         f.data + "/many/" + std::to_string(i) + ".md");
  f.Put("small.md", "a word to find\n");
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &cpus)) ++cpu;
  f.Launch({"taskset", "-c", std::to_string(cpu)});
  ASSERT_TRUE(f.Up());

  const std::string dashes(1000, '-');
  const std::string slow = Request("GET", "/files/?q=" + dashes + "x" + dashes,
                                   f.port, std::nullopt, "");
  auto logged = [&](std::string_view message, size_t times) {
    for (int i = 0; i < 600; ++i) {
      if (Count(f.proc->Stdout(), message) >= times) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  {
    std::vector<std::unique_ptr<Conn>> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(std::make_unique<Conn>(f.port));
      ASSERT_TRUE(clients.back()->ok());
      ASSERT_TRUE(clients.back()->Send(slow));
    }
    ASSERT_TRUE(logged("Search request: ---", 5));
  }  // the clients leave
  ASSERT_TRUE(logged("Search stopped: the client has gone", 5));

  fs::remove_all(f.data + "/many");
  fs::remove(f.data + "/big.md");
  const Response found = f.Do("GET", "/files/?q=word");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.body,
            "{\"query\":\"word\",\"results\":[{\"name\":\"small.md\","
            "\"inName\":false,\"matches\":[{\"line\":1,\"text\":\"a word to "
            "find\",\"hits\":[[2,6]]}]}],\"truncated\":false}\n");
  const std::string shown =
      "Search request: " + dashes.substr(0, 200) + "\u2026";
  const std::string stopped = "Search stopped: the client has gone";
  std::vector<std::string> expected(5, shown);
  expected.resize(10, stopped);
  expected.push_back("Search request: word");
  EXPECT_EQ(f.Log(), expected);
}

TEST(FilesFileTest, ServedReadOnlyAndSandboxed) {
  Folder f;
  f.Put("page.html", "<script>fetch('/api/a.md')</script>");
  f.Put("pic.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script/></svg>");
  f.Put("img/a.png", "\x89PNG\r\n\x1A\n0123456789"s);
  f.Put("notes/plan.md", "# Plan\n");
  f.Put(".secret", "x");
  f.Put("img/.thumbs/a.png", "x");
  f.Put("site/index.html", "an index");
  Touch(f.data + "/img/a.png", kMtime);
  ASSERT_TRUE(f.Up());
  struct Case {
    std::string method, target, extra;
    int status;
    std::string type, body;
  };
  const Case cases[] = {
      {"GET", "/files/page.html", "", 200, "text/html; charset=utf-8",
       "<script>fetch('/api/a.md')</script>"},
      {"GET", "/files/pic.svg", "", 200, "image/svg+xml",
       "<svg xmlns=\"http://www.w3.org/2000/svg\"><script/></svg>"},
      {"GET", "/files/img/a.png", "", 200, "image/png",
       "\x89PNG\r\n\x1A\n0123456789"s},
      {"HEAD", "/files/img/a.png", "", 200, "image/png", ""},
      {"GET", "/files/img/a.png", "Range: bytes=8-11\r\n", 206, "image/png",
       "0123"},
      {"GET", "/files/img/a.png", "If-Modified-Since: " + kMtimeText + "\r\n",
       304, "", ""},
      {"GET", "/files/site/index.html", "", 200, "text/html; charset=utf-8",
       "an index"},
      {"GET", "/files/img/", "", 404, "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"GET", "/files/img", "", 404, "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"GET", "/files/site/", "", 404, "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"GET", "/files/.secret", "", 404, "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"GET", "/files/img/.thumbs/a.png", "", 404, "text/plain; charset=utf-8",
       "404 page not found\n"},
      {"GET", "/files/nowhere.png", "", 404, "text/plain; charset=utf-8",
       "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.extra);
    Response r = f.Do(c.method, c.target, std::nullopt, c.extra);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), c.type);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Security-Policy").value_or(""), "sandbox");
    EXPECT_EQ(r.Header("X-Content-Type-Options").value_or(""), "nosniff");
  }
  // Documents are files of the folder too.
  Response doc = f.Do("GET", "/files/notes/plan.md");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body, "# Plan\n");
  // A file that changed moments ago carries no date yet (a second change
  // within the clock's tick could leave it unchanged), only the tag of its
  // content: the SHA-256 of "# Plan\n".
  EXPECT_FALSE(doc.Header("Last-Modified").has_value());
  EXPECT_EQ(
      doc.Header("ETag").value_or(""),
      "\"c3964bb3b70a957ec9b233c7dd3653f6ba17701ab00facf88ae1393dc6155577\"");
  EXPECT_EQ(f.Log(), std::vector<std::string>{});
}

TEST(FilesPutTest, Attachments) {
  Folder f;
  f.Put("img/old.png", "old");
  f.Put("notes/plan.md", "# Plan\n");
  ASSERT_TRUE(f.Up());
  const std::string self = "http://127.0.0.1:" + std::to_string(f.port);
  struct Case {
    std::string target, extra;
    int status;
    std::string error;  // the JSON message, "" for success
  };
  const Case cases[] = {
      {"/files/img/new.png", "", 201, ""},
      {"/files/img/new.png", "Origin: " + self + "\r\n", 200, ""},
      {"/files/img/old.png", "", 200, ""},
      {"/files/notes/plan.md", "", 400, "documents are saved through /api/"},
      {"/files/new.md", "", 400, "documents are saved through /api/"},
      {"/files/.hidden.png", "", 400, "invalid file name"},
      {"/files/img/.thumbs.png", "", 400, "invalid file name"},
      {"/files/img/", "", 400, "invalid file name"},
      // An element as long as file systems take, and one byte longer.
      {"/files/img/" + std::string(251, 'n') + ".png", "", 201, ""},
      {"/files/img/" + std::string(252, 'n') + ".png", "", 400,
       "invalid file name"},
      {"/files/" + std::string(296, 'n') + ".png", "", 400,
       "invalid file name"},
      {"/files/nodir/x.png", "", 500, "failed to update file"},
      {"/files/img", "", 500, "failed to update file"},
      {"/files/img/old.png", "Origin: http://evil.example\r\n", 403,
       "cross-origin request refused"},
      {"/files/img/old.png", "Sec-Fetch-Site: cross-site\r\n", 403,
       "cross-origin request refused"},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.extra);
    Response r = f.Do("PUT", c.target, "PNG!", c.extra);
    std::string name = c.target.substr(7);
    want.push_back("PUT request for attachment: " + name);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(ReadFile(f.data + "/" + name), "PNG!");
      continue;
    }
    ExpectJSONError(r, c.status, c.error);
    if (c.status == 403) {
      // The line names what was judged, so that a proxy that sends its own
      // Host can be told from another site.
      const std::string host = "Host: 127.0.0.1:" + std::to_string(f.port);
      want.push_back("Cross-origin request refused for attachment: " + name +
                     (c.extra.starts_with("Origin")
                          ? " (Origin: http://evil.example, " + host + ")"
                          : " (Sec-Fetch-Site: cross-site, Origin: (none), " +
                                host + ")"));
    } else if (c.status == 400) {
      want.push_back("Error writing attachment " + name + ": " + c.error);
    } else {
      want.push_back(
          "Error writing attachment " + name + ": open " + f.data + "/" + name +
          (name == "img" ? ": is a directory" : ": no such file or directory"));
    }
  }
  EXPECT_EQ(ReadFile(f.data + "/notes/plan.md"), "# Plan\n");
  EXPECT_FALSE(fs::exists(f.data + "/new.md"));
  EXPECT_FALSE(fs::exists(f.data + "/nodir"));
  EXPECT_EQ(f.Log(), want);
  // Nothing else was left behind: no temporary file, no hidden name.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(f.data + "/img"))
    names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{std::string(251, 'n') + ".png",
                                          "new.png", "old.png"}));
}

// A PUT whose body ends early leaves the old file as it was.
TEST(FilesPutTest, TruncatedBodyKeepsTheOldFile) {
  Folder f;
  f.Put("img/a.png", "keep me");
  ASSERT_TRUE(f.Up());
  Conn c(f.port);
  ASSERT_TRUE(
      c.Send("PUT /files/img/a.png HTTP/1.1\r\nHost: x\r\nContent-Length: "
             "100\r\n\r\npartial"));
  c.ShutdownWrite();
  ExpectJSONError(ParseResponse(c.ReadResponse(10s)), 400,
                  "invalid request body");
  EXPECT_EQ(ReadFile(f.data + "/img/a.png"), "keep me");
  EXPECT_EQ(f.Log(), (std::vector<std::string>{
                         "PUT request for attachment: img/a.png",
                         "Error reading request body: unexpected EOF"}));
}

// A write that runs out of space leaves the old file whole and no
// temporary file: the data directory is a tiny tmpfs in the server's own
// mount namespace.
TEST(FilesPutTest, FullDiskKeepsTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  Folder f(/*launch=*/false);
  f.Launch({"unshare", "-m", "--propagation", "private", "sh", "-c",
            "mount -t tmpfs -o size=256k tmpfs \"$1\" && shift && exec \"$@\"",
            "sh", f.data});
  if (!f.Up())
    GTEST_SKIP() << "the tmpfs mount was refused: " << f.proc->Stderr();
  const std::string old(100 * 1024, 'o');
  ASSERT_EQ(f.Do("PUT", "/files/a.png", old).status, 201);
  ExpectJSONError(f.Do("PUT", "/files/a.png", std::string(200 * 1024, 'n')),
                  500, "failed to update file");
  EXPECT_EQ(f.Do("GET", "/files/a.png").body, old);
  std::vector<std::string> log = f.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2], "Error writing attachment a.png: write " + f.data +
                        "/a.png: no space left on device");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(
           "/proc/" + std::to_string(f.proc->pid()) + "/root" + f.data)) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>{"a.png"});
}

// The names in a folder, hidden ones too.
std::set<std::string> NamesIn(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// "If-None-Match: *" stores only a new file, never over a name that is
// taken (a dangling link included); If-Match replaces only the file whose
// tag it names, If-None-Match with a tag only one that has another.
TEST(FilesPutTest, Conditions) {
  Folder f;
  f.Put("img/old.png", "old");
  fs::create_symlink("nowhere.png", f.data + "/img/dangling.png");
  ASSERT_TRUE(f.Up());
  const std::string tag =
      f.Do("HEAD", "/files/img/old.png").Header("ETag").value_or("");
  ASSERT_FALSE(tag.empty());
  struct Case {
    std::string target, extra;
    int status;
    std::string error;  // the JSON message, "" for success
  };
  const std::string star = "If-None-Match: *\r\n";
  const Case cases[] = {
      {"/files/img/old.png", star, 412, "file already exists"},
      {"/files/img/dangling.png", star, 412, "file already exists"},
      {"/files/img/new.png", star, 201, ""},
      {"/files/img/new.png", star, 412, "file already exists"},
      {"/files/nodir/new.png", star, 500, "failed to update file"},
      {"/files/img/old.png", "If-Match: \"other\"\r\n", 412,
       "precondition failed"},
      {"/files/img/old.png", "If-None-Match: " + tag + "\r\n", 412,
       "precondition failed"},
      {"/files/img/missing.png", "If-Match: " + tag + "\r\n", 412,
       "precondition failed"},
      {"/files/img/old.png", "If-Match: \"other\", " + tag + "\r\n", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.extra);
    std::string before = ReadFile(f.data + c.target.substr(6));
    Response r = f.Do("PUT", c.target, "PNG!", c.extra);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(ReadFile(f.data + c.target.substr(6)), "PNG!");
    } else {
      ExpectJSONError(r, c.status, c.error);
      EXPECT_EQ(ReadFile(f.data + c.target.substr(6)), before);
    }
  }
  EXPECT_TRUE(fs::is_symlink(f.data + "/img/dangling.png"));
  // Nothing else was left behind: no staged file, no temporary one.
  EXPECT_EQ(NamesIn(f.data + "/img"),
            (std::set<std::string>{"dangling.png", "new.png", "old.png"}));
  EXPECT_FALSE(fs::exists(f.data + "/img/missing.png"));
  std::vector<std::string> log = f.Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1], "Error writing attachment img/old.png: create " + f.data +
                        "/img/old.png: file exists");
}

// Two saves of one new name at once, both with "If-None-Match: *", their
// bodies interleaved: exactly one is stored, whole, and the other answered
// 412.
TEST(FilesPutTest, OfTwoCreatorsOneWins) {
  Folder f;
  f.Put("img/keep.png", "x");
  ASSERT_TRUE(f.Up());
  const std::string bodies[] = {std::string(256 * 1024, 'a'),
                                std::string(256 * 1024, 'b')};
  Conn a(f.port), b(f.port);
  Conn* conns[] = {&a, &b};
  std::string requests[2];
  for (int i = 0; i < 2; ++i) {
    requests[i] = Request("PUT", "/files/img/same.png", f.port, bodies[i],
                          "If-None-Match: *\r\nConnection: close\r\n");
    // The head and the start of the body first, the rest when both began.
    ASSERT_TRUE(conns[i]->Send(
        std::string_view(requests[i]).substr(0, requests[i].size() - 100000)));
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(conns[i]->Send(
        std::string_view(requests[i]).substr(requests[i].size() - 100000)));
  }
  Response r[2] = {ParseResponse(a.ReadResponse(20s)),
                   ParseResponse(b.ReadResponse(20s))};
  std::multiset<int> statuses = {r[0].status, r[1].status};
  EXPECT_EQ(statuses, (std::multiset<int>{201, 412}));
  const int won = r[0].status == 201 ? 0 : 1;
  EXPECT_EQ(ReadFile(f.data + "/img/same.png"), bodies[won]);
  EXPECT_EQ(r[1 - won].body, "{\"error\":\"file already exists\"}\n");
  EXPECT_EQ(NamesIn(f.data + "/img"),
            (std::set<std::string>{"keep.png", "same.png"}));
}

// Many saves carrying the one tag they read, their bodies interleaved:
// If-Match is judged as each takes the file's place, under its lock, so
// exactly one is stored and every other answered 412.
TEST(FilesPutTest, OfManyOnOneTagExactlyOneWins) {
  Folder f;
  f.Put("img/pic.png", "the old picture");
  ASSERT_TRUE(f.Up());
  const std::string tag =
      f.Do("HEAD", "/files/img/pic.png").Header("ETag").value_or("");
  ASSERT_FALSE(tag.empty());
  constexpr int kSavers = 16;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<std::string> bodies, requests;
  for (int i = 0; i < kSavers; ++i) {
    bodies.push_back(std::string(64 * 1024, static_cast<char>('a' + i)));
    requests.push_back(
        Request("PUT", "/files/img/pic.png", f.port, bodies.back(),
                "If-Match: " + tag + "\r\nConnection: close\r\n"));
    conns.push_back(std::make_unique<Conn>(f.port));
    // Every head first, with the start of its body: all are judged fit on
    // arrival.
    ASSERT_TRUE(
        conns.back()->Send(std::string_view(requests.back())
                               .substr(0, requests.back().size() - 1000)));
  }
  for (int i = 0; i < kSavers; ++i) {
    ASSERT_TRUE(conns[static_cast<size_t>(i)]->Send(
        std::string_view(requests[static_cast<size_t>(i)])
            .substr(requests[static_cast<size_t>(i)].size() - 1000)));
  }
  int won = -1, failed = 0;
  for (int i = 0; i < kSavers; ++i) {
    Response r =
        ParseResponse(conns[static_cast<size_t>(i)]->ReadResponse(20s));
    if (r.status == 200) {
      EXPECT_EQ(won, -1);
      won = i;
    } else {
      ExpectJSONError(r, 412, "precondition failed");
      ++failed;
    }
  }
  ASSERT_GE(won, 0);
  EXPECT_EQ(failed, kSavers - 1);
  EXPECT_EQ(ReadFile(f.data + "/img/pic.png"),
            bodies[static_cast<size_t>(won)]);
  EXPECT_EQ(NamesIn(f.data + "/img"), std::set<std::string>{"pic.png"});
}

// Right after a change a document's tag is that of its content, the
// SHA-256 the editor can compute over what it saved: a rewrite of the same
// size within the second, its modification time put back, changes it at
// once.
TEST(FilesFileTest, TagsWhileSettling) {
  Folder f;
  f.Put("a.md", "version 1\n");
  ASSERT_TRUE(f.Up());
  const std::string one =
      "\"3a79bf37b571938d1f2907afb6a643f48088b83769dde8bc58f5ee866a5c3636\"";
  const std::string two =
      "\"b03d44cd60d71de68a4aca7808c6f768802f6d6c414430ff8ccea10c1aa57b4c\"";
  Response head = f.Do("HEAD", "/files/a.md");
  EXPECT_EQ(head.Header("ETag").value_or(""), one);
  EXPECT_FALSE(head.Header("Last-Modified").has_value());
  EXPECT_EQ(f.Do("HEAD", "/files/a.md", std::nullopt,
                 "If-None-Match: " + one + "\r\n")
                .status,
            304);
  struct stat st;
  ASSERT_EQ(::stat((f.data + "/a.md").c_str(), &st), 0);
  f.Put("a.md", "version 2\n");
  Touch(f.data + "/a.md", st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  Response changed = f.Do("GET", "/files/a.md", std::nullopt,
                          "If-None-Match: " + one + "\r\n");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "version 2\n");
  EXPECT_EQ(changed.Header("ETag").value_or(""), two);
  EXPECT_EQ(
      f.Do("GET", "/files/a.md", std::nullopt, "If-None-Match: " + two + "\r\n")
          .status,
      304);
}

// The listing's tag: none while a file has just changed; once the files
// have settled a tag, and 304 for it, until a file is removed or added.
TEST(FilesListingTest, TagAndNotModified) {
  Folder f;
  f.Put("a.md", "one");
  f.Put("img/b.png", "png");
  ASSERT_TRUE(f.Up());
  Response fresh = f.Do("GET", "/files/");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_FALSE(fresh.Header("ETag").has_value());
  // The files settle two seconds after their last change: asked until then.
  std::string tag, body;
  for (int i = 0; i < 200 && tag.empty(); ++i) {
    Response r = f.Do("GET", "/files/");
    tag = r.Header("ETag").value_or("");
    body = r.body;
    if (tag.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(tag.empty()) << "the listing never settled";
  EXPECT_EQ(body, fresh.body);
  const std::string ask = "If-None-Match: " + tag + "\r\n";
  for (const char* method : {"GET", "HEAD"}) {
    Response r = f.Do(method, "/files/", std::nullopt, ask);
    EXPECT_EQ(r.status, 304) << method;
    EXPECT_EQ(r.body, "") << method;
    EXPECT_EQ(r.Header("ETag").value_or(""), tag) << method;
  }
  Response other =
      f.Do("GET", "/files/", std::nullopt, "If-None-Match: \"other\"\r\n");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, fresh.body);
  // A file removed: the others have settled, so the listing has a tag at
  // once, another one.
  ASSERT_TRUE(fs::remove(f.data + "/img/b.png"));
  Response removed = f.Do("GET", "/files/", std::nullopt, ask);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body.find("b.png"), std::string::npos);
  const std::string left = removed.Header("ETag").value_or("");
  EXPECT_FALSE(left.empty());
  EXPECT_NE(left, tag);
  EXPECT_EQ(
      f.Do("GET", "/files/", std::nullopt, "If-None-Match: " + left + "\r\n")
          .status,
      304);
  f.Put("c.md", "new");
  Response added = f.Do("GET", "/files/", std::nullopt, ask);
  EXPECT_EQ(added.status, 200);
  EXPECT_NE(added.body.find("\"c.md\""), std::string::npos);
  EXPECT_FALSE(added.Header("ETag").has_value());
}

}  // namespace
}  // namespace scribbet::integration
