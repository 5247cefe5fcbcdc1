/*
 * Runs the store's read, write, replace and remove calls against real files in a fresh temporary
 * directory and checks results on disk. A typical test sets up files, makes one call, then
 * compares the exact error text and kind, the bytes of the file and the set of names in the
 * directory; that set is where a temporary file left behind would show. Some tests change state
 * that belongs to the whole process (the umask, the file size limit, a signal's handling) and put
 * it back before their checks, so they cannot share the process with other tests running at the
 * same time.
 */
#include "backend/internal/store/document.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "backend/internal/store/replacement.h"
#include "backend/testing/support.h"

namespace scribbet::store {
namespace {

namespace fs = std::filesystem;

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Names in the directory, hidden ones included.
std::set<std::string> Names(const TempDir& dir) {
  std::set<std::string> out;
  // Only the top level is listed, so a subdirectory counts as one name whatever it holds.
  for (const auto& e : fs::directory_iterator(dir.path()))
    out.insert(e.path().filename().string());
  return out;
}

// Only the first len bytes of buf count as content, so the rest is cut off before a test compares
// it. A caller that passes err gets the error as well as the text.
std::string Read(const std::string& path, base::Error* err = nullptr) {
  std::string buf;
  size_t len = 0;
  base::Error e = ReadDocument(path, buf, &len);
  if (err) *err = e;
  return buf.substr(0, len);
}

TEST(DocumentPathTest, JoinsAndCleans) {
  struct Case {
    const char *dir, *name, *want;
  };
  // The cleaning is done on the text alone, since none of these folders is created here. In
  // data/./x/.. the dot goes, x and .. cancel out, and data is left. A .. directly under / is
  // dropped, while leading ones of a relative path must stay. A name such as ..md only looks like
  // a parent step and is kept whole.
  const Case cases[] = {
      {"./data", "a.md", "data/a.md"},
      {"data", "notes/plan.md", "data/notes/plan.md"},
      {"", "a.md", "a.md"},
      {".", "a.md", "a.md"},
      {"/", "a.md", "/a.md"},
      {"/srv//notes/", "a.md", "/srv/notes/a.md"},
      {"data/./x/..", "a.md", "data/a.md"},
      {"../data", "a.md", "../data/a.md"},
      {"../../", "a.md", "../../a.md"},
      {"/..", "a.md", "/a.md"},
      {"..", "..md", "../..md"},
      {"data", "my notes/\r.md", "data/my notes/\r.md"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DocumentPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
  // The explicit lengths carry the NUL into the strings, where a plain literal would end at it: 6
  // bytes for the name, and 5 more for data/ make 11.
  EXPECT_EQ(DocumentPath("data", std::string("a\0b.md", 6)),
            std::string("data/a\0b.md", 11));
}

TEST(ReadDocumentTest, ReadsAnySizeAndNamesTheDocumentPath) {
  TempDir dir;
  // The size is 3145735 bytes, an odd number, so a reader working in power-of-two blocks ends on a
  // partial one. The NUL at 12345 shows that the length does not come from a string terminator.
  std::string big(3 * 1024 * 1024 + 7, 'x');
  big[12345] = '\0';
  WriteFile(dir / "big.md", big);
  EXPECT_EQ(Read(dir / "big.md"), big);
  WriteFile(dir / "empty.md", "");
  EXPECT_EQ(Read(dir / "empty.md"), "");

  fs::create_directory(dir / "d.md");
  // As a C string this path would end after the a and name another file, so it has to be refused
  // as invalid instead.
  const std::string nul = dir / std::string("a\0.md", 5);
  struct Case {
    std::string path, want;
    base::ErrorKind kind;
  };
  // Linux lets a directory be opened for reading and fails the read itself, hence "read" in the
  // first message and "open" in the other two.
  const Case cases[] = {
      {dir / "d.md", "read " + (dir / "d.md") + ": is a directory",
       base::ErrorKind::kIsDirectory},
      {dir / "missing.md",
       "open " + (dir / "missing.md") + ": no such file or directory",
       base::ErrorKind::kNotFound},
      {nul, "open " + nul + ": invalid argument", base::ErrorKind::kInvalid},
  };
  for (const Case& c : cases) {
    base::Error err;
    Read(c.path, &err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(err.Is(c.kind)) << c.want;
  }
}

TEST(WriteDocumentTest, CreatesAndReplacesLeavingNoTemporaryFile) {
  TempDir dir;
  // Setting the umask makes the expected mode independent of the environment: 0644 without the
  // bits of 027 is 0640.
  mode_t old = ::umask(027);
  EXPECT_TRUE(WriteDocument(dir / "a.md", "first version, rather long").Ok());
  ::umask(old);
  EXPECT_EQ(ReadFile(dir / "a.md"), "first version, rather long");
  struct stat st;
  ASSERT_EQ(::stat((dir / "a.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // 0644 less the umask

  ::chmod((dir / "a.md").c_str(), 0600);
  // The new text is shorter than the old one, so any tail of the first version left in the file
  // would show in the comparison.
  EXPECT_TRUE(WriteDocument(dir / "a.md", "short").Ok());
  EXPECT_EQ(ReadFile(dir / "a.md"), "short");
  ASSERT_EQ(::stat((dir / "a.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // an existing document keeps its mode

  // Empty content is a document like any other: it must empty the file, not count as nothing to
  // write.
  EXPECT_TRUE(WriteDocument(dir / "a.md", "").Ok());
  EXPECT_EQ(ReadFile(dir / "a.md"), "");
  EXPECT_EQ(Names(dir), std::set<std::string>{"a.md"});
}

TEST(WriteDocumentTest, KeepsTheOwnerWherePermitted) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to hand the file to another owner";
  TempDir dir;
  WriteFile(dir / "a.md", "old");
  // A file newly made by this process would belong to root, so the ids checked below can only come
  // from the document that was there before. chown takes plain numbers, so no account with this id
  // has to exist.
  ASSERT_EQ(::chown((dir / "a.md").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(WriteDocument(dir / "a.md", "new").Ok());
  struct stat st;
  ASSERT_EQ(::stat((dir / "a.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

TEST(WriteDocumentTest, FollowsSymbolicLinksAndKeepsThem) {
  TempDir dir;
  fs::create_directory(dir / "real");
  WriteFile(dir / "real/target.md", "old");
  // A chain of two links, the first one relative to its own directory.
  fs::create_symlink("real/target.md", dir / "hop.md");
  // This link holds the path with the directory in front, unlike hop.md, so a single write goes
  // through both forms: link.md, then hop.md, then real/target.md.
  fs::create_symlink(dir / "hop.md", dir / "link.md");
  ASSERT_TRUE(WriteDocument(dir / "link.md", "new").Ok());
  EXPECT_EQ(ReadFile(dir / "real/target.md"), "new");
  // Renaming a new file onto the name that was passed in would turn the link into a regular file;
  // these two checks show that neither link was replaced.
  EXPECT_TRUE(fs::is_symlink(dir / "link.md"));
  EXPECT_TRUE(fs::is_symlink(dir / "hop.md"));
  EXPECT_EQ(Names(dir), (std::set<std::string>{"hop.md", "link.md", "real"}));

  // A dangling link: its target is created, the link stays.
  fs::create_symlink("real/later.md", dir / "dangling.md");
  ASSERT_TRUE(WriteDocument(dir / "dangling.md", "born").Ok());
  EXPECT_EQ(ReadFile(dir / "real/later.md"), "born");
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.md"));

  // A loop fails as the open would.
  fs::create_symlink("loop2.md", dir / "loop1.md");
  // The two links point at each other, so resolving either never reaches a file.
  fs::create_symlink("loop1.md", dir / "loop2.md");
  // The message must name loop1.md, the path that was passed in, and not the link at which
  // resolving gave up.
  EXPECT_EQ(
      WriteDocument(dir / "loop1.md", "x").Message(),
      "open " + (dir / "loop1.md") + ": too many levels of symbolic links");
}

// FIFOs, sockets and devices are no documents: refused at once, never
// waited on, also behind a symbolic link.
TEST(SpecialFilesTest, AreRefusedAtOnce) {
  TempDir dir;
  // Opening a FIFO that has no peer normally blocks, and /dev/zero never reaches an end, so
  // without the refusal this test would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir / "fifo.md").c_str(), 0644), 0);
  fs::create_symlink(dir / "fifo.md", dir / "to-fifo.md");
  fs::create_symlink("/dev/zero", dir / "zero.md");
  fs::create_symlink("/dev/null", dir / "null.md");
  struct Case {
    std::string name, kind;
  };
  const Case cases[] = {
      {"fifo.md", "fifo"},
      {"to-fifo.md", "fifo"},
      {"zero.md", "character device"},
      {"null.md", "character device"},
  };
  for (const Case& c : cases) {
    const std::string path = dir / c.name;
    // The message names the link for the cases behind one, but the kind in brackets is that of the
    // file it leads to.
    const std::string want =
        "open " + path + ": not a regular file (" + c.kind + ")";
    base::Error err;
    Read(path, &err);
    EXPECT_EQ(err.Message(), want);
    EXPECT_TRUE(err.Is(base::ErrorKind::kNotRegular)) << want;
    // A refused plan carries no descriptor, so there is nothing for the caller to close.
    EXPECT_EQ(PlanRead(path).fd, -1);
    err = WriteDocument(path, "x");
    EXPECT_EQ(err.Message(), want);
    EXPECT_TRUE(err.Is(base::ErrorKind::kNotRegular)) << want;
  }
  EXPECT_TRUE(fs::is_fifo(dir / "fifo.md"));
  // The link must not lead a write to replace the device itself, which a process running as root
  // would be able to do.
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(Names(dir), (std::set<std::string>{"fifo.md", "null.md",
                                               "to-fifo.md", "zero.md"}));
}

// A file that grows while it is read yields at most its size plus a little.
TEST(ReadDocumentTest, ReadsNoMoreThanTheSizePlusGrowth) {
  TempDir dir;
  WriteFile(dir / "a.md", std::string(1000, 'a'));
  // PlanRead opens the file and notes its size, while ReadAllFd does the reading later. That split
  // lets the test change the file in between; it also leaves plan.fd for the caller to close.
  ReadPlan plan = PlanRead(dir / "a.md");
  ASSERT_GE(plan.fd, 0);
  EXPECT_EQ(plan.size, 1000);
  // It grows after the fstat.
  WriteFile(dir / "a.md", std::string(1000 + 4 * kReadGrowthBytes, 'b'));
  std::string buf;
  size_t len = 0;
  EXPECT_TRUE(ReadAllFd(plan.fd, dir / "a.md", plan.size, buf, &len).Ok());
  ::close(plan.fd);
  // The file now holds 1000 + 4 * kReadGrowthBytes, but the planned size of 1000 allows only one
  // kReadGrowthBytes more. The open descriptor sees the growth only because the file is rewritten
  // in place; a replaced file would still read as 1000 bytes.
  EXPECT_EQ(len, 1000 + kReadGrowthBytes);
}

TEST(WriteDocumentTest, FailuresNameTheDocumentPath) {
  TempDir dir;
  fs::create_directory(dir / "d.md");
  WriteFile(dir / "file", "");
  struct Case {
    std::string path, want;
    base::ErrorKind kind;
  };
  // Writing creates no missing folders, so nosub/a.md fails. A missing parent and a parent that is
  // a file differ in their text but share kNotFound. The directory fails at "open" here, whereas
  // reading one fails at "read".
  const Case cases[] = {
      {dir / "d.md", "open " + (dir / "d.md") + ": is a directory",
       base::ErrorKind::kIsDirectory},
      {dir / "nosub/a.md",
       "open " + (dir / "nosub/a.md") + ": no such file or directory",
       base::ErrorKind::kNotFound},
      {dir / "file/a.md", "open " + (dir / "file/a.md") + ": not a directory",
       base::ErrorKind::kNotFound},
      {dir / std::string("a\0.md", 5),
       "open " + (dir / std::string("a\0.md", 5)) + ": invalid argument",
       base::ErrorKind::kInvalid},
  };
  for (const Case& c : cases) {
    const base::Error err = WriteDocument(c.path, "x");
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(err.Is(c.kind)) << c.want;
  }
  // A failed write must leave nothing new, neither beside the directory d.md nor, as the next
  // check shows, inside it.
  EXPECT_EQ(Names(dir), (std::set<std::string>{"d.md", "file"}));
  EXPECT_TRUE(fs::is_empty(dir / "d.md"));
}

// A write that fails part-way (here: the file size limit) leaves the old
// document whole and no temporary file behind.
TEST(WriteDocumentTest, FailedWriteLeavesTheOldContent) {
  TempDir dir;
  WriteFile(dir / "a.md", "the old content");
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Crossing the limit raises SIGXFSZ, which by default ends the process. With the signal ignored,
  // the write call returns EFBIG, the error under test.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can go up again without privileges. The 10000 bytes
  // written below exceed 4096, so the failure comes in the middle of the content.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked only after the limit and the handler are restored, since both
  // hold for the whole process, including anything the test framework writes.
  base::Error err = WriteDocument(dir / "a.md", std::string(10000, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(err.Message(), "write " + (dir / "a.md") + ": file too large");
  EXPECT_TRUE(err.Is(base::ErrorKind::kTooLarge));
  EXPECT_EQ(ReadFile(dir / "a.md"), "the old content");
  EXPECT_EQ(Names(dir), std::set<std::string>{"a.md"});
}

// A replacement in pieces: nothing shows until Commit, and one that is
// given up leaves the old document and no temporary file.
TEST(ReplacementTest, PiecesShowOnlyAfterCommit) {
  TempDir dir;
  WriteFile(dir / "a.md", "old");
  {
    // The inner scope ends r before the checks that follow, so they also show that destroying a
    // committed replacement leaves the new document alone.
    Replacement r;
    ASSERT_TRUE(r.Begin(dir / "a.md").Ok());
    EXPECT_TRUE(r.Existed());
    EXPECT_TRUE(r.Append("new ").Ok());
    EXPECT_TRUE(r.Append("content").Ok());
    EXPECT_EQ(ReadFile(dir / "a.md"), "old");
    EXPECT_EQ(Names(dir).size(), 2u);  // the document and its temporary file
    ASSERT_TRUE(r.Commit().Ok());
  }
  EXPECT_EQ(ReadFile(dir / "a.md"), "new content");
  EXPECT_EQ(Names(dir), std::set<std::string>{"a.md"});

  // The second round neither commits nor aborts: r just goes out of scope, so its destructor has
  // to remove the temporary file. The checks after the loop cover that round.
  for (bool explicitAbort : {true, false}) {
    Replacement r;
    ASSERT_TRUE(r.Begin(dir / "a.md").Ok());
    EXPECT_TRUE(r.Append("never").Ok());
    if (explicitAbort) {
      r.Abort();
      EXPECT_FALSE(r.Begun());
      EXPECT_EQ(Names(dir), std::set<std::string>{"a.md"});
    }
  }
  EXPECT_EQ(ReadFile(dir / "a.md"), "new content");
  EXPECT_EQ(Names(dir), std::set<std::string>{"a.md"});

  Replacement fresh;
  ASSERT_TRUE(fresh.Begin(dir / "b.md").Ok());
  EXPECT_FALSE(fresh.Existed());
  // Committing without a single Append is valid and gives an empty document.
  ASSERT_TRUE(fresh.Commit().Ok());
  EXPECT_EQ(ReadFile(dir / "b.md"), "");
}

// A process that ends with saves in flight removes their temporary files;
// saves begun afterwards fail. In a child process, since the refusal lasts.
TEST(ReplacementDeathTest, UnfinishedOnesAreRemovedAtTheEnd) {
  TempDir dir;
  WriteFile(dir / "a.md", "old");
  // One replacement has content for an existing document, the other is only begun for a new one,
  // so both states are covered by the removal.
  auto child = [&] {
    Replacement a;
    Replacement b;
    bool ok = a.Begin(dir / "a.md").Ok() && a.Append("half").Ok() &&
              b.Begin(dir / "b.md").Ok();
    RemoveUnfinishedReplacements();
    Replacement late;
    // The names are compared while a and b are still alive, so their destructors cannot be what
    // removed the files. They are compared again after the refused Begin, which must not create
    // anything either.
    ok = ok && Names(dir) == std::set<std::string>{"a.md"} &&
         late.Begin(dir / "c.md").Message() ==
             "open " + (dir / "c.md") + ": operation canceled" &&
         Names(dir) == std::set<std::string>{"a.md"} &&
         ReadFile(dir / "a.md") == "old";
    // A failed expectation in the child would not reach the parent's result, so the outcome
    // travels in the exit status.
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

TEST(RemoveDocumentTest, UnlinksThenRemovesAnEmptyDirectory) {
  TempDir dir;
  WriteFile(dir / "a.md", "x");
  WriteFile(dir / "target.md", "kept");
  fs::create_symlink("target.md", dir / "link.md");
  fs::create_directory(dir / "empty.md");
  fs::create_directory(dir / "full.md");
  WriteFile(dir / "full.md/inside", "");
  WriteFile(dir / "file", "");

  for (const char* name : {"a.md", "link.md", "empty.md"}) {
    EXPECT_TRUE(RemoveDocument(dir / name).err.Ok()) << name;
    // symlink_status looks at the name itself; a plain exists would follow link.md and answer for
    // its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << name;
  }
  EXPECT_EQ(ReadFile(dir / "target.md"), "kept");

  struct Case {
    std::string path, want;
    base::ErrorKind kind;
  };
  // full.md fails both as a file and as a directory. The message gives the second cause, because
  // that one tells why the folder stayed.
  const Case cases[] = {
      {dir / "full.md", "remove " + (dir / "full.md") + ": directory not empty",
       base::ErrorKind::kOther},
      {dir / "missing.md",
       "remove " + (dir / "missing.md") + ": no such file or directory",
       base::ErrorKind::kNotFound},
      // rmdir says "not a directory" for both; unlink's cause is the same.
      {dir / "file/a.md", "remove " + (dir / "file/a.md") + ": not a directory",
       base::ErrorKind::kNotFound},
      {dir / std::string("a\0.md", 5),
       "remove " + (dir / std::string("a\0.md", 5)) + ": invalid argument",
       base::ErrorKind::kInvalid},
  };
  for (const Case& c : cases) {
    const base::Error err = RemoveDocument(c.path).err;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_TRUE(err.Is(c.kind)) << c.want;
  }
  EXPECT_TRUE(fs::exists(dir / "full.md/inside"));
}

// Readers overlapping writers always see one complete version.
TEST(WriteDocumentConcurrencyTest, ReadersSeeWholeVersions) {
  TempDir dir;
  const std::string path = dir / "a.md";
  std::vector<std::string> versions;
  // The versions are 20000, 27000, 34000 and 41000 bytes, each of a single letter, so a cut or
  // mixed read equals none of them.
  for (int i = 0; i < 4; ++i)
    versions.push_back(std::string(20000 + i * 7000, "abcd"[i]));
  // The document has to exist before the readers start, since a missing file would count as bad.
  ASSERT_TRUE(WriteDocument(path, versions[0]).Ok());

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        // In step i writer w takes version (w + i) % 4: the four start with 0, 1, 2, 3 and go on
        // with 1, 2, 3, 0, so neighbouring saves differ.
        if (!WriteDocument(path, versions[(w + i) % 4]).Ok()) ++bad;
      }
    });
  }
  for (int rd = 0; rd < 4; ++rd) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        base::Error err;
        std::string got = Read(path, &err);
        if (!err.Ok() ||
            std::find(versions.begin(), versions.end(), got) == versions.end())
          ++bad;
      }
    });
  }
  // Threads 0 to 3 are the writers. They are joined before stop is set, so reading goes on during
  // all 160 writes; joining the readers first would wait forever.
  for (int w = 0; w < 4; ++w) threads[static_cast<size_t>(w)].join();
  stop = true;
  for (size_t t = 4; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Names(dir), std::set<std::string>{"a.md"});
}

}  // namespace
}  // namespace scribbet::store
