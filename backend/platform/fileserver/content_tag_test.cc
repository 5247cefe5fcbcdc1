#include "backend/platform/fileserver/content_tag.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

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

// What a thread found once it finds again without the table's lock; the
// copy stands for its table and its stat only.
TEST_F(ContentTagTest, FoundAgain) {
  const auto settle = std::chrono::nanoseconds(0);
  ContentTags tags(settle);
  int fd = Put("version one");
  struct stat one;
  ASSERT_EQ(::fstat(fd, &one), 0);
  const std::string tagOne = tags.Get(fd, one);
  ASSERT_FALSE(tagOne.empty());
  EXPECT_EQ(tags.Find(one), tagOne);
  EXPECT_EQ(tags.Find(one), tagOne);  // from the thread's copy

  // Another table has kept nothing, even one made in the place of a table
  // whose tag this thread copied.
  // (On the heap, where the allocator gives the freed place to the next.)
  auto slot = std::make_unique<ContentTags>(settle);
  EXPECT_EQ(slot->Get(fd, one), tagOne);
  EXPECT_EQ(slot->Find(one), tagOne);
  slot.reset();
  slot = std::make_unique<ContentTags>(settle);
  EXPECT_EQ(slot->Find(one), "");

  // The file changed in place: the copy does not stand for its new stat.
  ::close(Put("version two"));
  struct stat two;
  ASSERT_EQ(::fstat(fd, &two), 0);
  EXPECT_EQ(tags.Find(two), "");
  const std::string tagTwo = tags.Get(fd, two);
  EXPECT_NE(tagTwo, tagOne);
  EXPECT_EQ(tags.Find(two), tagTwo);

  // Another thread finds the table's entry, not this thread's copies.
  std::string elsewhere;
  std::thread([&] { elsewhere = tags.Find(two); }).join();
  EXPECT_EQ(elsewhere, tagTwo);
  ::close(fd);
}

}  // namespace
}  // namespace scribbet::fileserver
