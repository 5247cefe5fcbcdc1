/*
 * Runs the API handler in-process, with no socket or router, and checks the status, headers, body,
 * log lines and files that each request leaves. A request is described as a Call, built by C() and
 * its chained setters; Serve() turns it into an http::Request, runs the handler's coroutine to its
 * end and returns what was recorded. A new handler is made for each Serve(), so successive
 * requests in a test meet through the data directory and the log file. Log lines pile up until
 * TakeLog() or ExpectLog() reads and clears them, so a log check must account for every request
 * since the last one.
 */
#include "backend/internal/api/api.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "backend/internal/store/save.h"
#include "backend/internal/store/tags.h"
#include "backend/platform/http/budget.h"
#include "backend/platform/http/recorder.h"
#include "backend/testing/support.h"

namespace scribbet::api {
namespace {

namespace fs = std::filesystem;

// A request held by value, so that tables of cases can store it and Serve() can build a live
// request from it later. The defaults describe a GET of a.md with an empty body. The budget is
// only pointed to and must outlive the Serve() that uses it.
struct Call {
  std::string method = "GET";
  std::string filename = "a.md";
  std::string body;
  base::Error bodyErr;
  int64_t length = -2;  // StringBody's default: the body's size
  http::Headers headers;
  http::MemoryBudget* budget = nullptr;

  // The announced length is set apart from the bytes given, so a body can promise more than it
  // holds: "partial" announced as 100 carries 7 bytes and then the error.
  Call& Failing(std::string cause, int64_t announced) {
    bodyErr = base::Error(std::move(cause));
    length = announced;
    return *this;
  }
  // A length of -1 stands for a body that announces none. Like the other setters this returns a
  // reference to the Call itself, often a temporary: copy it or pass it on within the same
  // expression, as binding it to a reference for later would leave that dangling.
  Call& Length(int64_t announced) {
    length = announced;
    return *this;
  }
  Call& With(http::Headers h) {
    headers = std::move(h);
    return *this;
  }
  Call& Within(http::MemoryBudget& b) {
    budget = &b;
    return *this;
  }
};

Call C(std::string method = "GET", std::string filename = "a.md",
       std::string body = "") {
  Call c;
  c.method = std::move(method);
  c.filename = std::move(filename);
  c.body = std::move(body);
  return c;
}

// Gives each test its own directory, with the log beside the data directory rather than in it, so
// that listing the data directory shows only what the handler put there.
class APIHandlerTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    data_ = root_ + "/data";
    fs::create_directory(data_);
    // O_APPEND matters because TakeLog() truncates the file while this descriptor stays open.
    // Without it the next line would be written at the old offset, leaving a run of NUL bytes in
    // front.
    logFd_ = ::open((root_ + "/log").c_str(),
                    O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(logFd_, 0);
    log_.emplace(logFd_);
  }
  void TearDown() override {
    // The logger goes first, so that it never holds a descriptor that has been closed.
    log_.reset();
    ::close(logFd_);
  }

  // dataDir is optional rather than defaulting to "", because an empty string is a real setting,
  // the working directory, and has to be told apart from "use the fixture's own".
  http::ResponseRecorder Serve(const Call& c,
                               std::optional<std::string> dataDir = {}) {
    auto h = NewAPIHandler(dataDir.value_or(data_), *log_);
    http::StringBody body(c.body, c.bodyErr, c.length);
    http::Request r;
    r.method = c.method;
    r.headers = c.headers;
    // Set by hand, so a test can pass names just as the handler will see them, even one with a NUL
    // byte inside.
    r.vars = {{"filename", c.filename}};
    r.body = &body;
    r.budget = c.budget;
    http::ResponseRecorder w;
    // The handler holds references to the request, its body and the recorder, so all of them have
    // to stay alive until the coroutine has finished.
    http::RunSync(h->ServeHTTP(w, r));
    return w;
  }

  // The log so far, cleared afterwards.
  std::string TakeLog() {
    std::string out = test::ReadFile(root_ + "/log");
    EXPECT_EQ(::ftruncate(logFd_, 0), 0);
    return out;
  }
  // The log's messages, one per line, are exactly these.
  void ExpectLog(std::vector<std::string> messages) {
    // The order counts too. The log is cleared even when the comparison fails, so one wrong line
    // does not spoil the checks that follow.
    EXPECT_EQ(test::LogMessages(TakeLog()), messages);
  }

  std::string path(std::string_view name) const {
    return data_ + "/" + std::string(name);
  }

  test::TempDir dir_;
  std::string root_, data_;
  int logFd_ = -1;
  std::optional<logger::Logger> log_;
};

// The message is put into the expected JSON without escaping, so it must hold no quotes or
// backslashes. A single write means the whole error body went out at once.
void ExpectError(const http::ResponseRecorder& w, int status,
                 std::string_view message) {
  EXPECT_EQ(w.code, status);
  EXPECT_EQ(w.headers.Get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(w.body, "{\"error\":\"" + std::string(message) + "\"}\n");
  EXPECT_EQ(w.writes, 1);
}

TEST_F(APIHandlerTest, OtherMethodsAre405WithoutALogLine) {
  // ServeHTTP picks by length and then compares exactly, so these names try both steps: "get" and
  // "Put" reach the three-letter case and match nothing there, "HEAD" is compared only with POST,
  // and "DELETE " with its space has seven characters and no case at all.
  for (const char* m :
       {"HEAD", "OPTIONS", "PATCH", "get", "Put", "GETS", "", "DELETE "}) {
    http::ResponseRecorder w = Serve(C(m));
    ExpectError(w, 405, "method not allowed");
    EXPECT_EQ(w.headers.Fields().size(), 1u) << m;  // no Allow header
  }
  // The request line is logged by the handler of each method, which these requests never reach.
  EXPECT_EQ(TakeLog(), "");
}

TEST_F(APIHandlerTest, GetAnswersTheWholeDocumentInOneWrite) {
  // The length is given because the text holds a NUL, where a plain literal would end: 7 bytes up
  // to the newline, the NUL, the \xff and 11 more make 20. The space after \xff also ends the
  // escape; a "b" there would be read as another hex digit.
  const std::string content("# Plan\n\0\xff binary too", 20);
  test::WriteFile(path("a.md"), content);
  http::ResponseRecorder w = Serve(C());
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, content);
  EXPECT_EQ(w.writes, 1);
  // The length is given, so no answer is chunked however long; the tag is
  // that of the bytes sent.
  ASSERT_EQ(w.headers.Fields().size(), 3u);
  EXPECT_EQ(w.headers.Get("Content-Type").value_or(""), "text/plain");
  EXPECT_EQ(w.headers.Get("Content-Length").value_or(""), "20");
  EXPECT_EQ(w.headers.Get("ETag").value_or(""), store::TagOfBytes(content));
  ExpectLog({"GET request for file: a.md"});

  // An empty document is found, not missing: 200 with a tag of its own. The tag is written out
  // here instead of asked of TagOfBytes, so a change in how tags are made fails even if handler
  // and helper change together.
  test::WriteFile(path("empty.md"), "");
  w = Serve(C("GET", "empty.md"));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(w.headers.Get("Content-Type").value_or(""), "text/plain");
  EXPECT_EQ(
      w.headers.Get("ETag").value_or(""),
      "\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"");
  TakeLog();

  // Larger than the inline read: goes through the blocking pool.
  std::string big(2 * 1024 * 1024, 'b');
  test::WriteFile(path("big.md"), big);
  w = Serve(C("GET", "big.md"));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, big);
  EXPECT_EQ(w.headers.Get("Content-Length").value_or(""),
            std::to_string(big.size()));
  EXPECT_EQ(w.headers.Get("ETag").value_or(""), store::TagOfBytes(big));
  // Every way of sending a document tags it the same way: held in memory,
  // spliced from a pipe, or sent from the file.
  for (size_t size : {size_t{100}, size_t{100'000}, size_t{1'500'000}}) {
    // handleGet turns to a pipe above 16 KiB, so 100 bytes are read into memory and 100,000 go
    // through the pipe. The largest size has to stay above FileSnapshot::kMaxBytes, or this loop
    // no longer covers sending from the file.
    std::string doc(size, 'd');
    test::WriteFile(path("sized.md"), doc);
    w = Serve(C("GET", "sized.md"));
    EXPECT_EQ(w.headers.Get("ETag").value_or(""), store::TagOfBytes(doc))
        << size;
  }
}

// A settled document's tag is kept by its stat; a change made in place by
// another program, even of the same size with the old modification time
// put back, is seen at the next read.
TEST_F(APIHandlerTest, TagsFollowChangesMadeInPlace) {
  for (const char* content : {"version one\n", "version two\n"}) {
    test::WriteFile(path("a.md"), content);  // in place: same inode
    // Both texts are 12 bytes long and get the same inode and modification time, so neither size
    // nor that time can give the second version away. The change time still moves, since setting
    // the other times updates it.
    test::Touch(path("a.md"), 1'700'000'000);
    // The first read may have to work the tag out and the second may be given a kept one; both
    // must fit the bytes sent.
    for (int read = 0; read < 2; ++read) {
      http::ResponseRecorder w = Serve(C());
      EXPECT_EQ(w.body, content);
      EXPECT_EQ(w.headers.Get("ETag").value_or(""), store::TagOfBytes(content))
          << read;
    }
  }
}

// The success status follows the method, not what was on disk: handleWrite passes one status for
// both created and replaced, so POST answers 201 even over an existing document and PUT answers
// 200 even for a new one.
TEST_F(APIHandlerTest, PostCreatesAndPutOverwrites) {
  http::ResponseRecorder w =
      Serve(C("POST", "a.md", "a much longer first version"));
  EXPECT_EQ(w.code, 201);
  EXPECT_TRUE(w.WroteHeader());
  EXPECT_EQ(w.body, "");
  EXPECT_TRUE(w.headers.Empty());
  EXPECT_EQ(test::ReadFile(path("a.md")), "a much longer first version");

  // Six bytes over 27, so any remainder of the first version would show up in the file.
  w = Serve(C("PUT", "a.md", "second"));
  EXPECT_EQ(w.code, 200);
  EXPECT_TRUE(w.WroteHeader());
  EXPECT_TRUE(w.headers.Empty());
  EXPECT_EQ(test::ReadFile(path("a.md")), "second");

  // PUT of a missing document creates it, still 200; POST replaces wholly.
  w = Serve(C("PUT", "new.md", "fresh"));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(test::ReadFile(path("new.md")), "fresh");
  w = Serve(C("POST", "new.md"));
  EXPECT_EQ(w.code, 201);
  EXPECT_EQ(test::ReadFile(path("new.md")), "");
  ExpectLog({"POST request for file: a.md", "PUT request for file: a.md",
             "PUT request for file: new.md", "POST request for file: new.md"});
}

TEST_F(APIHandlerTest, BodyReadFailureLeavesTheDocumentUntouched) {
  test::WriteFile(path("a.md"), "keep me");
  struct Case {
    Call call;
    std::string cause;
  };
  // The second case announces one byte too many but carries an empty body, so only the announced
  // length can get it refused. The third really holds one byte too many and announces nothing, so
  // the excess can be found only by reading.
  const Case cases[] = {
      {C("PUT", "a.md", "partial").Failing("unexpected EOF", 100),
       "unexpected EOF"},
      // Announced above the bound: refused before reading.
      {C("POST").Length(int64_t{store::kMaxBodyBytes} + 1),
       "request body too large"},
      // Streamed past the bound (chunked: no length announced).
      {C("PUT", "a.md", std::string(store::kMaxBodyBytes + 1, 'x')).Length(-1),
       "request body too large"},
  };
  for (const Case& c : cases) {
    http::ResponseRecorder w = Serve(c.call);
    ExpectError(w, 400, "invalid request body");
    // Part of the body may still be on its way, and a kept connection would take it for the start
    // of the next request.
    EXPECT_EQ(w.headers.Get("Connection").value_or(""), "close");
    EXPECT_EQ(test::ReadFile(path("a.md")), "keep me");
    // The client is told only that the body was invalid; the particular cause goes to the log.
    ExpectLog({c.call.method + " request for file: a.md",
               "Error reading request body: " + c.cause});
  }
  EXPECT_EQ(fs::directory_iterator(data_)->path().filename(), "a.md");
}

TEST_F(APIHandlerTest, BodyOfExactlyTheBoundIsAccepted) {
  // The bound itself is still allowed; the case above with one byte more is the other side of the
  // same edge. No length is announced, so it is the count of bytes read that is tested.
  std::string body(store::kMaxBodyBytes, 'z');
  http::ResponseRecorder w = Serve(C("PUT", "a.md", body).Length(-1));
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(fs::file_size(path("a.md")), store::kMaxBodyBytes);
}

// A save that finds no memory for its buffer is refused before it reads.
TEST_F(APIHandlerTest, SaveRefusedForMemoryIsBusy) {
  test::WriteFile(path("a.md"), "keep me");
  // 64 bytes cannot hold the 1000-byte bodies but do hold the 5 bytes of "short".
  http::MemoryBudget tiny(64);
  for (const char* m : {"PUT", "POST"}) {
    http::ResponseRecorder w =
        Serve(C(m, "a.md", std::string(1000, 'x')).Within(tiny));
    ExpectError(w, 503, "server busy");
    EXPECT_EQ(w.headers.Get("Retry-After").value_or(""), "1");
    EXPECT_EQ(w.headers.Get("Connection").value_or(""), "close");
    ExpectLog({std::string(m) + " request for file: a.md",
               "Save refused for file a.md: server busy: the memory for "
               "request bodies is in use"});
  }
  // A refused save must leave nothing charged to the budget, or refusals would add up until even
  // small bodies found no room.
  EXPECT_EQ(tiny.Used(), 0u);
  EXPECT_EQ(test::ReadFile(path("a.md")), "keep me");
  // A body that fits the budget is saved.
  EXPECT_EQ(Serve(C("PUT", "a.md", "short").Within(tiny)).code, 200);
  EXPECT_EQ(test::ReadFile(path("a.md")), "short");
}

// The file-system situations, with each method's answer and logged cause.
TEST_F(APIHandlerTest, FileSystemSituations) {
  fs::create_directory(path("empty.md"));
  fs::create_directory(path("full.md"));
  test::WriteFile(path("full.md/x"), "");
  test::WriteFile(path("plain"), "");
  // Opening a fifo to read normally waits for a writer, and none ever comes here, so a handler
  // that did so would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo(path("fifo.md").c_str(), 0644), 0);
  // The link is followed and the kind of its target is what counts. Reading /dev/zero never
  // reaches an end.
  fs::create_symlink("/dev/zero", path("zero.md"));
  struct Case {
    std::string method, filename;
    int status;
    std::string logged;  // the error line, "" for none
  };
  const std::string d = data_;
  // Six bytes with the NUL in the middle. Passed on as a C string the name would shrink to "a",
  // and a save would quietly create that file; the last check of this test looks for it.
  const std::string nul("a\0b.md", 6);
  // The rows share one directory tree and run in order: empty.md and fifo.md must be refused as
  // documents before the DELETE rows remove them. A path that cannot be used is 404 to GET and
  // DELETE but 500 to a save.
  const Case cases[] = {
      {"GET", "nosub/a.md", 404,
       "Error reading file nosub/a.md: open " + d +
           "/nosub/a.md: no such file or directory"},
      {"PUT", "nosub/a.md", 500,
       "Error writing file nosub/a.md: open " + d +
           "/nosub/a.md: no such file or directory"},
      {"POST", "nosub/a.md", 500,
       "Error writing file nosub/a.md: open " + d +
           "/nosub/a.md: no such file or directory"},
      {"DELETE", "nosub/a.md", 404,
       "Error deleting file nosub/a.md: remove " + d +
           "/nosub/a.md: no such file or directory"},
      {"GET", "plain/a.md", 404,
       "Error reading file plain/a.md: open " + d +
           "/plain/a.md: not a directory"},
      {"GET", "empty.md", 404,
       "Error reading file empty.md: read " + d + "/empty.md: is a directory"},
      {"PUT", "empty.md", 500,
       "Error writing file empty.md: open " + d + "/empty.md: is a directory"},
      {"POST", "full.md", 500,
       "Error writing file full.md: open " + d + "/full.md: is a directory"},
      {"DELETE", "full.md", 404,
       "Error deleting file full.md: remove " + d +
           "/full.md: directory not empty"},
      {"DELETE", "empty.md", 204, ""},
      // Answered at once, never waited on or read without end.
      {"GET", "fifo.md", 404,
       "Error reading file fifo.md: open " + d +
           "/fifo.md: not a regular file (fifo)"},
      {"PUT", "fifo.md", 500,
       "Error writing file fifo.md: open " + d +
           "/fifo.md: not a regular file (fifo)"},
      {"GET", "zero.md", 404,
       "Error reading file zero.md: open " + d +
           "/zero.md: not a regular file (character device)"},
      {"POST", "zero.md", 500,
       "Error writing file zero.md: open " + d +
           "/zero.md: not a regular file (character device)"},
      {"DELETE", "fifo.md", 204, ""},
      {"GET", nul, 404,
       "Error reading file " + nul + ": open " + d + "/" + nul +
           ": invalid argument"},
      {"PUT", nul, 500,
       "Error writing file " + nul + ": open " + d + "/" + nul +
           ": invalid argument"},
      {"POST", nul, 500,
       "Error writing file " + nul + ": open " + d + "/" + nul +
           ": invalid argument"},
      {"DELETE", nul, 404,
       "Error deleting file " + nul + ": remove " + d + "/" + nul +
           ": invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.filename);
    http::ResponseRecorder w = Serve(C(c.method, c.filename, "x"));
    EXPECT_EQ(w.code, c.status);
    // A 204 has neither body nor headers; for the other rows only the status and the log are
    // compared here.
    if (c.status == 204) {
      EXPECT_EQ(w.body, "");
      EXPECT_TRUE(w.headers.Empty());
    }
    std::string received = c.method + " request for file: " + c.filename;
    if (c.logged.empty()) {
      ExpectLog({received});
    } else {
      ExpectLog({received, c.logged});
    }
  }
  EXPECT_FALSE(fs::exists(path("empty.md")));
  EXPECT_FALSE(fs::exists(path("fifo.md")));
  EXPECT_TRUE(fs::is_directory(path("full.md")));
  EXPECT_FALSE(fs::exists(path("nosub")));
  EXPECT_FALSE(fs::exists(path("a")));
}

TEST_F(APIHandlerTest, MissingDataDirectoryIsNeverCreated) {
  const std::string gone = root_ + "/gone";
  struct Case {
    const char* method;
    int status;
    const char* message;
  };
  for (const Case& c : {Case{"GET", 404, "file not found"},
                        Case{"DELETE", 404, "file not found"},
                        Case{"POST", 500, "failed to create file"},
                        Case{"PUT", 500, "failed to update file"}}) {
    // The log is left to grow through this loop and is checked once at the end, together with the
    // request that follows.
    ExpectError(Serve(C(c.method, "a.md", "x"), gone), c.status, c.message);
  }
  EXPECT_FALSE(fs::exists(gone));
  // The data directory is cleaned in the cause text.
  Serve(C("PUT"), root_ + "//./gone/");
  // The untidy spelling "//./gone/" is logged as plain "/gone/a.md", so one cause serves for all
  // five requests.
  const std::string cause = gone + "/a.md: no such file or directory";
  ExpectLog(
      {"GET request for file: a.md", "Error reading file a.md: open " + cause,
       "DELETE request for file: a.md",
       "Error deleting file a.md: remove " + cause,
       "POST request for file: a.md", "Error writing file a.md: open " + cause,
       "PUT request for file: a.md", "Error writing file a.md: open " + cause,
       "PUT request for file: a.md", "Error writing file a.md: open " + cause});
}

TEST_F(APIHandlerTest, EmptyDataDirectoryIsTheWorkingDirectory) {
  std::error_code ec;
  // The working directory belongs to the whole process, so it is put back before anything is
  // checked, and no ASSERT stands in between that could return early and leave it changed.
  fs::path saved = fs::current_path();
  fs::current_path(data_);
  http::ResponseRecorder put = Serve(C("PUT", "a.md", "here"), "");
  http::ResponseRecorder get = Serve(C(), "");
  // The logged path must be the bare "missing.md". An empty directory joined with a slash would
  // give "/missing.md", a file in the root directory.
  Serve(C("GET", "missing.md"), "");
  fs::current_path(saved);
  EXPECT_EQ(put.code, 200);
  EXPECT_EQ(get.body, "here");
  EXPECT_EQ(test::ReadFile(path("a.md")), "here");
  ExpectLog({"PUT request for file: a.md", "GET request for file: a.md",
             "GET request for file: missing.md",
             "Error reading file missing.md: open missing.md: no such file or "
             "directory"});
}

TEST_F(APIHandlerTest, DeleteRemovesTheDocumentOrTheLink) {
  test::WriteFile(path("a.md"), "x");
  test::WriteFile(path("target.md"), "kept");
  fs::create_symlink("target.md", path("link.md"));
  for (const char* name : {"a.md", "link.md"}) {
    http::ResponseRecorder w = Serve(C("DELETE", name));
    EXPECT_EQ(w.code, 204);
    EXPECT_TRUE(w.headers.Empty());
    // symlink_status looks at the link itself. Plain exists() would follow it, and would report a
    // link left dangling by the removal of its target as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path(name))));
  }
  EXPECT_EQ(test::ReadFile(path("target.md")), "kept");
  ExpectError(Serve(C("DELETE")), 404, "file not found");
}

TEST_F(APIHandlerTest, CrossOriginWritesAreRefused) {
  test::WriteFile(path("a.md"), "mine");
  http::Headers evil;
  evil.Add("Host", "127.0.0.1:8080");
  evil.Add("Origin", "http://evil.example");
  http::Headers site;
  site.Add("Sec-Fetch-Site", "cross-site");
  // Two separate signs of another origin: an Origin that does not match Host, and a Sec-Fetch-Site
  // of "cross-site" with no Origin at all.
  for (const http::Headers& h : {evil, site}) {
    for (const char* m : {"POST", "PUT", "DELETE"}) {
      http::ResponseRecorder w = Serve(C(m, "a.md", "stolen").With(h));
      ExpectError(w, 403, "cross-origin request refused");
      // The header is set because a body of 6 bytes is waiting; refuseCrossOrigin leaves it out
      // when the body's length is 0.
      EXPECT_EQ(w.headers.Get("Connection").value_or(""),
                "close");  // body left unread
      // The request line comes first, as each write is logged before its origin is judged. Headers
      // that were not sent are shown as "(none)".
      ExpectLog({std::string(m) + " request for file: a.md",
                 h.Has("Origin")
                     ? "Cross-origin request refused for file: a.md (Origin: "
                       "http://evil.example, Host: 127.0.0.1:8080)"
                     : "Cross-origin request refused for file: a.md "
                       "(Sec-Fetch-Site: cross-site, Origin: (none), Host: "
                       "(none))"});
    }
    // handleGet never asks about the origin, so a read with the same headers is answered as usual.
    EXPECT_EQ(Serve(C().With(h)).body, "mine");  // GET is unaffected
    TakeLog();
  }
  EXPECT_EQ(test::ReadFile(path("a.md")), "mine");

  // The editor itself.
  http::Headers same;
  same.Add("Host", "localhost:8080");
  same.Add("Origin", "http://localhost:8080");
  same.Add("Sec-Fetch-Site", "same-origin");
  EXPECT_EQ(Serve(C("PUT", "a.md", "edited").With(same)).code, 200);
  EXPECT_EQ(test::ReadFile(path("a.md")), "edited");
}

TEST_F(APIHandlerTest, PermissionsOfNewAndExistingDocuments) {
  // Fixed so that the expected 0644 does not depend on the environment. The mask is process-wide
  // and is restored as soon as the request is done.
  mode_t old = ::umask(022);
  Serve(C("POST", "new.md", "x"));
  ::umask(old);
  EXPECT_EQ(fs::status(path("new.md")).permissions(), fs::perms(0644));
  test::WriteFile(path("private.md"), "x");
  fs::permissions(path("private.md"), fs::perms(0600));
  // A save renames a new file into place, so the old mode has to be carried over to it; otherwise
  // a private document could become readable to others on its first edit.
  Serve(C("PUT", "private.md", "y"));
  EXPECT_EQ(fs::status(path("private.md")).permissions(), fs::perms(0600));
}

http::Headers Header(std::string_view name, std::string_view value) {
  http::Headers h;
  h.Add(name, value);
  return h;
}

// Saves and removals made conditional by If-Match and If-None-Match: the
// answer, what the document holds afterwards, and the line logged.
TEST_F(APIHandlerTest, ConditionalSavesAndRemovals) {
  const std::string old = "# Plan\n";
  // The tag of what a.md holds at the start of each case; stale is just as well formed but belongs
  // to other bytes.
  const std::string tag = store::TagOfBytes(old);
  const std::string stale = store::TagOfBytes("# Plan, before\n");
  // Built on the tag's own string: GCC 12 at -O3 sees a false overlap in
  // a literal joined to a string.
  std::string weak = tag, unclosed = tag, either = stale;
  // Three variants of a header value: weak is the right tag marked W/, which If-Match must not
  // accept because it compares strongly; unclosed lacks its final quote and so matches nothing;
  // either is a list whose second entry is the right tag, which is enough.
  weak.insert(0, "W/");
  unclosed.pop_back();
  either.append(", ").append(tag);
  struct Case {
    Call call;
    int status;
    std::string error;    // the 412's message, or empty
    std::string content;  // of a.md afterwards; empty: gone
  };
  // With "*" the question is whether the file exists: If-Match needs it to, so b.md fails, and
  // If-None-Match needs it not to, so a.md fails, with a message of its own. If-None-Match with
  // the current tag fails as an ordinary precondition.
  const Case cases[] = {
      {C("PUT", "a.md", "new").With(Header("If-Match", tag)), 200, "", "new"},
      {C("POST", "a.md", "new").With(Header("If-Match", tag)), 201, "", "new"},
      {C("PUT", "a.md", "new").With(Header("If-Match", unclosed)), 412,
       "precondition failed", old},
      {C("PUT", "a.md", "new").With(Header("If-Match", stale)), 412,
       "precondition failed", old},
      {C("PUT", "a.md", "new").With(Header("If-Match", weak)), 412,
       "precondition failed", old},
      {C("PUT", "a.md", "new").With(Header("If-Match", either)), 200, "",
       "new"},
      {C("PUT", "a.md", "new").With(Header("If-Match", "*")), 200, "", "new"},
      {C("PUT", "b.md", "new").With(Header("If-Match", "*")), 412,
       "precondition failed", old},
      {C("POST", "a.md", "new").With(Header("If-None-Match", "*")), 412,
       "file already exists", old},
      {C("POST", "b.md", "new").With(Header("If-None-Match", "*")), 201, "",
       old},
      {C("PUT", "a.md", "new").With(Header("If-None-Match", tag)), 412,
       "precondition failed", old},
      {C("DELETE", "a.md").With(Header("If-Match", stale)), 412,
       "precondition failed", old},
      {C("DELETE", "a.md").With(Header("If-Match", tag)), 204, "", ""},
      {C("DELETE", "b.md").With(Header("If-Match", "*")), 412,
       "precondition failed", old},
      // Dates are not judged here.
      {C("PUT", "a.md", "new")
           .With(
               Header("If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT")),
       200, "", "new"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i));
    // Each case starts with a.md holding the old text and no b.md, so the rows do not depend on
    // their order. Removing a b.md that is not there is no error.
    test::WriteFile(path("a.md"), old);
    fs::remove(path("b.md"));
    http::ResponseRecorder w = Serve(c.call);
    std::vector<std::string> log = {c.call.method +
                                    " request for file: " + c.call.filename};
    if (!c.error.empty()) {
      ExpectError(w, 412, c.error);
      const std::string word =
          c.call.method == "DELETE" ? "deleting" : "writing";
      // The answer and the log word the taken name differently: "file already exists" to the
      // client, "create", the path and "file exists" in the log. A failed tag reads the same in
      // both.
      log.push_back("Error " + word + " file " + c.call.filename + ": " +
                    (c.error == "file already exists"
                         ? "create " + path(c.call.filename) + ": file exists"
                         : "precondition failed"));
    } else {
      EXPECT_EQ(w.code, c.status);
      EXPECT_EQ(w.body, "");
    }
    ExpectLog(log);
    if (c.content.empty()) {
      EXPECT_FALSE(fs::exists(path("a.md")));
    } else {
      // This reads a.md even when the request named b.md; in those rows it shows that the other
      // document was left alone.
      EXPECT_EQ(test::ReadFile(path("a.md")), c.content);
    }
    // A conditional save that succeeds tells the tag of what it saved, so
    // that the next one can be made on it without a read; an unconditional
    // one answers as it always did.
    const bool conditional =
        c.call.headers.Has("If-Match") || c.call.headers.Has("If-None-Match");
    if ((w.code == 200 || w.code == 201) && conditional) {
      // Every row that saves writes "new", so its tag is the one expected. A conditional DELETE
      // that succeeds answers 204 and falls to the other branch, as there is no document left to
      // tag.
      EXPECT_EQ(w.headers.Get("ETag").value_or(""), store::TagOfBytes("new"));
    } else {
      EXPECT_FALSE(w.headers.Has("ETag"));
    }
    // Nothing but the documents is left.
    for (const auto& e : fs::directory_iterator(data_)) {
      // A temporary file left behind by a save, whether it succeeded or was refused, would be
      // caught here.
      const std::string name = e.path().filename();
      EXPECT_TRUE(name == "a.md" || name == "b.md") << name;
    }
  }
}

// A 412 found before the body is read answers at once and closes the
// connection, for the unread rest cannot be told from the next request.
TEST_F(APIHandlerTest, APreconditionThatFailsAtOnceLeavesTheBodyUnread) {
  test::WriteFile(path("a.md"), "mine");
  http::ResponseRecorder w =
      Serve(C("PUT", "a.md", "theirs").With(Header("If-Match", "\"stale\"")));
  ExpectError(w, 412, "precondition failed");
  EXPECT_EQ(w.headers.Get("Connection").value_or(""), "close");
  w = Serve(C("POST", "a.md", "theirs").With(Header("If-None-Match", "*")));
  ExpectError(w, 412, "file already exists");
  EXPECT_EQ(w.headers.Get("Connection").value_or(""), "close");
  EXPECT_EQ(test::ReadFile(path("a.md")), "mine");
}

// A name longer than the system takes is the request's fault, never the
// server's: 404 to a read or removal as for any name that cannot be opened,
// 414 to a save.
TEST_F(APIHandlerTest, NamesLongerThanTheSystemTakes) {
  // The two names pass different Linux limits. The deep one is 25 times 201 bytes plus 4, or 5029,
  // beyond the 4096 for a path although no part exceeds 255; longName is a single part of 303
  // bytes, beyond those 255.
  std::string deep;
  for (int i = 0; i < 25; ++i) deep += std::string(200, 'd') + "/";
  const std::string longName = std::string(300, 'n') + ".md";
  for (const std::string& name : {deep + "a.md", longName}) {
    // The size is enough to tell the two apart without printing thousands of letters on a failure.
    SCOPED_TRACE(name.size());
    ExpectError(Serve(C("GET", name)), 404, "file not found");
    ExpectError(Serve(C("DELETE", name)), 404, "file not found");
    for (const char* m : {"PUT", "POST"}) {
      http::ResponseRecorder w = Serve(C(m, name, "x"));
      ExpectError(w, 414, "file name too long");
    }
    const std::vector<std::string> log = test::LogMessages(TakeLog());
    // Four requests with a request line and an error line each. This has to be an ASSERT, since
    // the next line reads log[7], the error of the final POST.
    ASSERT_EQ(log.size(), 8u);
    EXPECT_TRUE(log[7].ends_with(": file name too long")) << log[7];
  }
}

}  // namespace
}  // namespace scribbet::api
