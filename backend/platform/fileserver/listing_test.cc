/*
 * Checks the escaping and the page text against literal strings, and the directory reader against
 * a real temporary directory. The ReadDirTest fixture makes a fresh directory for each test and
 * removes it afterwards, so these tests share no files. They open a descriptor themselves and hand
 * it to ReadDirFd, which closes it, so no test closes one.
 */
#include "backend/platform/fileserver/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace scribbet::fileserver {
namespace {

TEST(Listing, EscapesHrefs) {
  struct Case {
    std::string name, want;
  };
  // The string with a NUL is built with an explicit length, because a plain literal would end at
  // that byte. The row of punctuation gets "./" only for its final colon; the other characters in
  // it pass unchanged.
  const Case cases[] = {
      {"plain-name_1.2~x", "plain-name_1.2~x"},
      {"sub/", "sub/"},
      {"a b", "a%20b"},
      {"what?.txt", "what%3F.txt"},
      {"#frag", "%23frag"},
      {"100%", "100%25"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"$&+,;=@:", "./$&+,;=@:"},
      {"a:b/", "./a:b/"},
      {"*", "*"},
      {"a*", "a%2A"},
      {"'\"<>", "%27%22%3C%3E"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"tab\there", "tab%09here"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeHref(c.name), c.want) << c.name;
}

TEST(Listing, EscapesNames) {
  EXPECT_EQ(EscapeHTML("<a href=\"x\">Tom & Jerry's</a>"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(EscapeHTML("caf\xC3\xA9 100%"), "caf\xC3\xA9 100%");
}

TEST(Listing, RendersSortedByNameBeforeTheSlash) {
  // Sorted by the bare name: "a/" comes before "a-b" although "-" sorts
  // before "/".
  std::string page = RenderListing({
      {"b.txt", false},
      {"a", true},
      {".env", false},
      {"a-b", false},
      {"Z", false},
      {"<x>&'\"?", false},
  });
  // Names are compared by byte value: "." (0x2E), "<" (0x3C), "Z" (0x5A), then "a" (0x61), so
  // upper case comes before lower case.
  EXPECT_EQ(page,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\".env\">.env</a>\n"
            "<a href=\"%3Cx%3E&%27%22%3F\">&lt;x&gt;&amp;&#39;&#34;?</a>\n"
            "<a href=\"Z\">Z</a>\n"
            "<a href=\"a/\">a/</a>\n"
            "<a href=\"a-b\">a-b</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "</pre>\n");
  // An empty directory still gives a whole page, with nothing between the tags.
  EXPECT_EQ(RenderListing({}),
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n</pre>\n");
}

class ReadDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/listing_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ReadDirTest, ReadsEntriesAndTheirKind) {
  std::filesystem::create_directory(dir_ / "sub");
  std::ofstream(dir_ / "file.txt") << "x";
  std::ofstream(dir_ / ".hidden") << "x";
  // The link points to a directory but is expected as false below: the reader reports the link
  // itself, not its target.
  std::filesystem::create_directory_symlink(dir_ / "sub", dir_ / "link");
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto got = ReadDirFd(fd, dir_.string());
  ASSERT_TRUE(got.Ok()) << got.Err().Message();
  // A map, because the kernel promises no order of entries. Comparing it whole also shows that "."
  // and ".." were left out.
  std::map<std::string, bool> kinds;
  for (const DirEntry& e : got.Value()) kinds[e.name] = e.isDir;
  EXPECT_EQ(kinds, (std::map<std::string, bool>{{".hidden", false},
                                                {"file.txt", false},
                                                {"link", false},
                                                {"sub", true}}));
}

TEST_F(ReadDirTest, ARemovedDirectoryCannotBeRead) {
  std::filesystem::create_directory(dir_ / "gone");
  int fd = ::open((dir_ / "gone").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The open descriptor still refers to the removed directory, so the failure comes from reading
  // it and not from opening it.
  std::filesystem::remove(dir_ / "gone");
  // This path does not exist anywhere in the test; it shows that the argument only supplies text
  // for the error.
  auto got = ReadDirFd(fd, "x/gone");
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Err().Message(),
            "readdirent x/gone: no such file or directory");
}

}  // namespace
}  // namespace scribbet::fileserver
