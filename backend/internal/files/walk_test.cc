/*
 * Builds real trees in temporary directories and compares what Walk returns with names written by
 * hand or collected while the files were made. Names reduces a listing to its names, so one
 * comparison checks content, order and duplicates together, and SetMtime pins the times that the
 * stat and cache checks depend on. Walk's result is tested with Ok before its listing is read, and
 * the listing carries a truncated flag beside its files. The cache test passes one DirCache
 * through several walks and counts the directory reads.
 */
#include "backend/internal/files/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "backend/testing/support.h"
#include "backend/testing/unprivileged.h"

namespace scribbet::files {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteFile;
using namespace std::string_literals;

constexpr int64_t kSec = 1'000'000'000;

// Sets the access and modification times of path, split into seconds and a remainder:
// 1'500'000'000 gives 1 s and 500'000'000 ns. nanos must not be negative, since % would then give
// a negative tv_nsec. A symbolic link is stamped itself, not its target.
void SetMtime(const std::string& path, int64_t nanos) {
  struct timespec ts[2] = {{nanos / kSec, nanos % kSec},
                           {nanos / kSec, nanos % kSec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0)
      << path;
}

std::vector<std::string> Names(const Listing& l) {
  std::vector<std::string> out;
  for (const Entry& e : l.files) out.push_back(e.name);
  return out;
}

// The cases fit a rule of at least two characters, no line feed among them, before a final
// lower-case "md"; no dot is needed. So "xymd" passes, while "émd" fails because é is one
// character though it takes two bytes.
TEST(IsDocumentNameTest, TheAPIRoutesRule) {
  struct Case {
    std::string name;
    bool document;
  };
  const Case cases[] = {
      {"a.md", true},     {"notes/plan.md", true}, {"xymd", true},
      {"..md", true},     {"é.md", true},          {"émd", false},
      {"md", false},      {"a.MD", false},         {"a.mdx", false},
      {"a\nb.md", false}, {"a\rb.md", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsDocumentName(c.name), c.document) << c.name;
}

// What the listing shows and leaves out, in byte order of the names.
TEST(WalkTest, ListingRules) {
  TempDir dir;
  const std::string d = dir.path();
  for (const char* name :
       {"a.md", "B.md", "a-b.md", "a0.md", "é.md", "xymd", "md", "émd",
        ".hidden.md", ".a.md.0123456789abcdef.tmp"}) {
    WriteFile(d + "/" + name, "text");
  }
  // Expected to be missing later: the empty "e", what lies under the dot directories, and the
  // content of "dir.md", a directory whose own name has the document form.
  for (const char* sub : {"a", "notes", ".git", "sub/.cache", "dir.md", "e"})
    fs::create_directories(d + "/" + sub);
  WriteFile(d + "/a/b.md", "b");
  WriteFile(d + "/notes/plan.md", "12345");
  WriteFile(d + "/notes/img.png", "png");
  WriteFile(d + "/.git/config", "x");
  WriteFile(d + "/sub/.cache/x.md", "x");
  WriteFile(d + "/dir.md/inside.md", "x");
  // The byte 0xff cannot occur in UTF-8, and a name holding it is not listed.
  WriteFile(d + "/bad\xff.md"s, "x");
  // Of the three links, only the one to a regular file is listed; a link to a directory is not
  // followed, and a broken one is dropped.
  fs::create_directory_symlink("notes", d + "/linkdir");
  fs::create_symlink("notes/plan.md", d + "/link.md");
  fs::create_symlink("nowhere", d + "/broken.md");
  ASSERT_EQ(::mkfifo((d + "/fifo.md").c_str(), 0644), 0);
  SetMtime(d + "/notes/plan.md", 1766325359 * kSec + 123456789);

  auto got = Walk(d);
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  EXPECT_FALSE(got->truncated);
  // Bytes '-', '.', '/' and '0' follow one another (0x2d to 0x30), so the content of directory a
  // comes between a.md and a0.md.
  EXPECT_EQ(Names(*got),
            (std::vector<std::string>{"B.md", "a-b.md", "a.md", "a/b.md",
                                      "a0.md", "link.md", "md", "notes/img.png",
                                      "notes/plan.md", "xymd", "é.md", "émd"}));
  for (const Entry& e : got->files) {
    EXPECT_EQ(e.document, IsDocumentName(e.name)) << e.name;
    if (e.name == "link.md" || e.name == "notes/plan.md") {
      // A link shows its target.
      EXPECT_EQ(e.stat.size, 5) << e.name;
      EXPECT_EQ(e.stat.mtime, 1766325359 * kSec + 123456789) << e.name;
    }
  }
}

// The depth bound counts path segments, file name included. The file 64 directories down has 65
// segments and falls outside the default bound, which leaves 63. With a bound of 3, d/d/f.md just
// fits.
TEST(WalkTest, DepthBound) {
  TempDir dir;
  std::string path = dir.path();
  for (int depth = 1; depth <= 64; ++depth) {
    path += "/d";
    fs::create_directory(path);
    WriteFile(path + "/f.md", "x");  // depth + 1 segments
  }
  auto got = Walk(dir.path());
  ASSERT_TRUE(got.Ok());
  ASSERT_EQ(got->files.size(), 63u);
  std::string deepest;
  for (int i = 0; i < 63; ++i) deepest += "d/";
  // The deepest sorts first ("d/d" before "d/f"): 64 segments.
  EXPECT_EQ(got->files.front().name, deepest + "f.md");

  auto shallow = Walk(dir.path(), {.maxFiles = 100, .maxDepth = 3});
  ASSERT_TRUE(shallow.Ok());
  EXPECT_EQ(Names(*shallow), (std::vector<std::string>{"d/d/f.md", "d/f.md"}));
}

// A tree of many names: the listing holds exactly what a plain recursive
// walk finds, in byte order; past the bound, its first names.
TEST(WalkTest, LargeTreesAndTheBound) {
  TempDir dir;
  const std::string d = dir.path();
  // The fixed seed gives the same names on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  const std::string letters = "aB-_.0~é";
  auto randomName = [&] {
    std::string n;
    for (size_t k = 0, len = 1 + rng() % 6; k < len; ++k) {
      // é takes two bytes, so letters[7] would be half a character and make the name invalid
      // UTF-8; pick 7 adds the whole character instead.
      size_t pick = rng() % 8;
      n += pick == 7 ? "é" : std::string(1, letters[pick]);
    }
    // Names with a leading dot are not listed, so they get an "x" to keep want equal to the files
    // made.
    return n.front() == '.' ? "x" + n : n;
  };
  std::vector<std::string> want;
  // One flat directory large enough to be examined in pieces, and many
  // small ones.
  fs::create_directory(d + "/flat");
  for (int i = 0; i < 700; ++i) {
    std::string name = "flat/" + std::to_string(i) + randomName() + ".md";
    WriteFile(d + "/" + name, "x");
    want.push_back(name);
  }
  for (int i = 0; i < 40; ++i) {
    std::string sub = randomName() + std::to_string(i);
    fs::create_directories(d + "/" + sub + "/inner");
    for (int k = 0; k < 12; ++k) {
      std::string name =
          sub + (k % 3 ? "/" : "/inner/") + randomName() + std::to_string(k);
      WriteFile(d + "/" + name, "x");
      want.push_back(name);
    }
  }
  // std::string compares bytes as unsigned, which is the order the listing uses. Duplicates can
  // arise in flat: 1 with "0a" and 10 with "a" both make "flat/10a.md", a single file on disk.
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());

  auto all = Walk(d);
  ASSERT_TRUE(all.Ok());
  EXPECT_EQ(Names(*all), want);
  EXPECT_FALSE(all->truncated);

  // A bound equal to the number of files cuts nothing, so truncated must stay false; one less must
  // set it.
  auto exact = Walk(d, {.maxFiles = want.size()});
  ASSERT_TRUE(exact.Ok());
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(exact->files.size(), want.size());

  for (size_t bound : {want.size() - 1, size_t{37}, size_t{1}, size_t{0}}) {
    auto cut = Walk(d, {.maxFiles = bound});
    ASSERT_TRUE(cut.Ok());
    EXPECT_TRUE(cut->truncated) << bound;
    EXPECT_EQ(Names(*cut),
              std::vector<std::string>(want.begin(), want.begin() + bound))
        << bound;
  }
}

// Kept directory entries stand in for a read only while the directory's
// stat is the one they were read with, and never right after a change.
TEST(WalkTest, KeptDirectoriesAndTheirChanges) {
  TempDir dir;
  const std::string d = dir.path();
  for (const char* name : {"a/x.md", "b/y.md", "c/z.md"}) {
    fs::create_directories(fs::path(d + "/" + name).parent_path());
    WriteFile(d + "/" + name, "x");
  }
  // Times no later change can give the directories again.
  for (const char* sub : {"a", "b", "c", ""}) SetMtime(d + "/" + sub, kSec);

  // Given zero, this cache may reuse entries at once; the default-built one further down reads all
  // four directories on both walks.
  DirCache kept(std::chrono::nanoseconds(0));
  auto walk = [&] {
    auto l = Walk(d, {}, &kept);
    EXPECT_TRUE(l.Ok());
    return l.Ok() ? Names(*l) : std::vector<std::string>{};
  };
  const std::vector<std::string> all{"a/x.md", "b/y.md", "c/z.md"};
  EXPECT_EQ(walk(), all);
  EXPECT_EQ(kept.Reads(), 4u);
  EXPECT_EQ(walk(), all);
  EXPECT_EQ(kept.Reads(), 4u);  // nothing read again

  // The new file changes a, the removal changes c, and the rename changes the root, which holds
  // the name b.
  WriteFile(d + "/a/new.md", "x");
  fs::remove(d + "/c/z.md");
  fs::rename(d + "/b", d + "/B");
  EXPECT_EQ(walk(), (std::vector<std::string>{"B/y.md", "a/new.md", "a/x.md"}));
  EXPECT_EQ(kept.Reads(), 8u);  // the root, a, c, and B for the first time

  // Read right after a change, a directory is read again next time.
  DirCache settling;
  ASSERT_TRUE(Walk(d, {}, &settling).Ok());
  ASSERT_TRUE(Walk(d, {}, &settling).Ok());
  EXPECT_EQ(settling.Reads(), 8u);
}

// A root that cannot be opened as a directory fails the whole walk, unlike a closed directory
// below it, which is skipped.
TEST(WalkTest, TheDataDirectoryMustBeReadable) {
  TempDir dir;
  auto missing = Walk(dir.path() + "/nowhere");
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Err().Message(),
            "open " + dir.path() + "/nowhere: no such file or directory");
  WriteFile(dir.path() + "/file", "x");
  auto file = Walk(dir.path() + "/file");
  ASSERT_FALSE(file.Ok());
  EXPECT_EQ(file.Err().Message(),
            "open " + dir.path() + "/file: not a directory");
}

// Entries that cannot be examined are left out, the rest listed.
TEST(WalkTest, UnexaminableEntriesAreLeftOut) {
  // Mode bits do not hold root back, so the checks below mean something only for an unprivileged
  // user.
  if (test::RerunUnprivileged()) return;
  TempDir dir;
  const std::string d = dir.path();
  fs::create_directory(d + "/closed");
  WriteFile(d + "/closed/a.md", "x");
  fs::create_directory(d + "/unsearchable");
  WriteFile(d + "/unsearchable/b.md", "x");
  WriteFile(d + "/c.md", "x");
  // Mode 0 stops the directory from being opened; 0444 lets its names be read but not the files
  // behind them be examined.
  ASSERT_EQ(::chmod((d + "/closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod((d + "/unsearchable").c_str(), 0444), 0);
  // The modes are restored before the ASSERT below, which returns on failure and would otherwise
  // leave the directories closed.
  auto got = Walk(d);
  ::chmod((d + "/closed").c_str(), 0755);
  ::chmod((d + "/unsearchable").c_str(), 0755);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(Names(*got), std::vector<std::string>{"c.md"});
}

}  // namespace
}  // namespace scribbet::files
