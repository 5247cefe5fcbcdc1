#include "backend/platform/fileserver/content_tag.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace scribbet::fileserver {
namespace {

namespace fs = std::filesystem;

class ContentTagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/content_tag_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes content to the file in place (same inode), and opens it.
  int Put(const std::string& content) {
    std::ofstream(dir_ / "f", std::ios::binary) << content;
    int fd = ::open((dir_ / "f").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
  }

  fs::path dir_;
};

TEST_F(ContentTagTest, DigestOfTheBytes) {
  struct Case {
    std::string content;
    std::string digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read.
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    int fd = Put(c.content);
    EXPECT_EQ(ContentDigest(fd, static_cast<int64_t>(c.content.size())),
              c.digest);
    // A file shorter than it was said to be cannot be read whole.
    EXPECT_EQ(ContentDigest(fd, static_cast<int64_t>(c.content.size()) + 1),
              "");
    ::close(fd);
  }
}

// The kept tag stands only for the stat it was read under; a stat that no
// longer is the file's (it changed meanwhile) gives no tag at all.
TEST_F(ContentTagTest, KeptByStat) {
  for (auto settle : {std::chrono::nanoseconds(0),
                      std::chrono::nanoseconds(std::chrono::hours(1))}) {
    ContentTags tags(settle);
    int fd = Put("version one");
    struct stat before;
    ASSERT_EQ(::fstat(fd, &before), 0);
    const std::string one = tags.Get(fd, before);
    // Built from a string on the left: GCC 12 at -O3 warns falsely of an
    // overlap in "literal" + std::string.
    std::string quoted(1, '"');
    quoted.append(ContentDigest(fd, before.st_size)).push_back('"');
    EXPECT_EQ(one, quoted);
    EXPECT_EQ(tags.Get(fd, before), one);

    // The same size, the modification time put back: the change time
    // still moves.
    ::close(Put("version two"));
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "f").c_str(), times, 0), 0);
    // Read for a stat that is no longer the file's: no tag.
    EXPECT_EQ(ContentTags(settle).Get(fd, before), "");
    struct stat after;
    ASSERT_EQ(::fstat(fd, &after), 0);
    const std::string two = tags.Get(fd, after);
    EXPECT_FALSE(two.empty());
    EXPECT_NE(two, one);
    ::close(fd);
  }
}

}  // namespace
}  // namespace scribbet::fileserver
