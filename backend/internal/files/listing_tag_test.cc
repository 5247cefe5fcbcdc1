#include "backend/internal/files/listing_tag.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace scribbet::files {
namespace {

constexpr int64_t kSec = 1'000'000'000;
constexpr auto kSettle = std::chrono::seconds(2);

Listing Two() {
  Listing l;
  l.files.push_back({"a.md", {1, 10, 100, 5 * kSec, 5 * kSec}, true});
  l.files.push_back({"img/b.png", {1, 11, 200, 6 * kSec, 6 * kSec}, false});
  return l;
}

// Every change a listing can show, and some it cannot (a rewrite that put
// the modification time back, a rename over the file), changes the tag.
TEST(ListingTagTest, ChangesWithEveryFact) {
  const int64_t now = 100 * kSec;
  const std::optional<std::string> base = ListingTag(Two(), now, kSettle);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(ListingTag(Two(), now + kSec, kSettle), base);
  struct Case {
    const char* what;
    std::function<void(Listing&)> change;
  };
  const Case cases[] = {
      {"added",
       [](Listing& l) {
         l.files.push_back(l.files[1]);
         l.files[2].name = "img/c.png";
       }},
      {"removed", [](Listing& l) { l.files.pop_back(); }},
      {"renamed", [](Listing& l) { l.files[0].name = "b.md"; }},
      {"resized", [](Listing& l) { l.files[0].stat.size = 101; }},
      {"touched", [](Listing& l) { l.files[0].stat.mtime += 1; }},
      {"rewritten, time put back",
       [](Listing& l) { l.files[0].stat.ctime += 1; }},
      {"replaced by a rename", [](Listing& l) { l.files[0].stat.ino = 12; }},
      {"truncated", [](Listing& l) { l.truncated = true; }},
      // The names' boundaries count.
      {"split otherwise",
       [](Listing& l) {
         l.files[0].name = "a.mdi";
         l.files[1].name = "mg/b.png";
       }},
  };
  for (const Case& c : cases) {
    Listing l = Two();
    c.change(l);
    std::optional<std::string> tag = ListingTag(l, now, kSettle);
    ASSERT_TRUE(tag.has_value()) << c.what;
    EXPECT_NE(*tag, *base) << c.what;
  }
}

// A file that changed within the settle time: no tag, so no 304.
TEST(ListingTagTest, NoneWhileAFileSettles) {
  Listing l = Two();
  EXPECT_FALSE(ListingTag(l, 7 * kSec, kSettle).has_value());
  EXPECT_TRUE(ListingTag(l, 8 * kSec, kSettle).has_value());
  l.files[0].stat.ctime = 7 * kSec;
  EXPECT_FALSE(ListingTag(l, 8 * kSec, kSettle).has_value());
  // A listing without the stats of its files cannot be judged.
  l = Two();
  l.files[1].statted = false;
  EXPECT_FALSE(ListingTag(l, 100 * kSec, kSettle).has_value());
}

}  // namespace
}  // namespace scribbet::files
