/*
 * Checks Snippet against exact texts for small lines, then slides a seven-byte hit along a long
 * line of mixed widths, where it checks validity, length and content instead.
 */
#include "backend/internal/files/snippet.h"

#include <gtest/gtest.h>

#include <string>

#include "backend/internal/files/fold.h"

namespace scribbet::files {
namespace {

using namespace std::string_literals;

// Code points of valid UTF-8.
size_t Chars(const std::string& s) {
  // A length of 0 would leave i in place forever, so s must be valid UTF-8.
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += UTF8Length(s, i)) ++n;
  return n;
}

TEST(SnippetTest, Windows) {
  const std::string ten = "0123456789";
  struct Case {
    const char* what;
    std::string line;
    size_t start, end, max;
    std::string want;
  };
  // Offsets are bytes, max is characters. For "at the end", centring would begin at 20 - 3 = 17,
  // but the start is held to 23 - 9 = 14 to fill the window.
  const Case cases[] = {
      {"short line whole", "a hit here", 2, 5, 240, "a hit here"},
      {"centred", ten + "HIT" + ten, 10, 13, 9, "789HIT012"},
      {"at the start", "HIT" + ten + ten, 0, 3, 9, "HIT012345"},
      {"at the end", ten + ten + "HIT", 20, 23, 9, "456789HIT"},
      {"hit longer than the window", ten + "HIT" + ten, 10, 13, 2, "HI"},
      {"characters, not bytes", "éééééHéééé", 10, 11, 5, "ééHéé"},
      {"stray bytes count one each",
       "\xff\xff"
       "H\xff\xff\xff"s,
       2, 3, 3, "\xef\xbf\xbdH\xef\xbf\xbd"},
      {"empty line", "", 0, 0, 5, ""},
  };
  for (const Case& c : cases) {
    std::string got = Snippet(c.line, c.start, c.end, c.max);
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_TRUE(ValidUTF8(got)) << c.what;
  }
}

// A long line of mixed widths: the window is at most the bound, valid UTF-8,
// and holds the hit, wherever the hit is.
TEST(SnippetTest, AlwaysWholeCharactersAroundTheHit) {
  std::string line;
  // 300 characters in 600 bytes, more than the 240 allowed, so each result is cut.
  for (int i = 0; i < 300; ++i)
    line += i % 3 == 0 ? "€" : i % 3 == 1 ? "a" : "ß";
  for (size_t at = 0; at + 7 <= line.size(); at += 1) {
    if (UTF8Length(line, at) == 0) continue;  // hits start on characters
    std::string got = Snippet(line, at, at + 7, 240);
    // Must stop the test on failure, before Chars steps through got.
    ASSERT_TRUE(ValidUTF8(got)) << at;
    ASSERT_LE(Chars(got), 240u) << at;
    std::string hit = line.substr(at, 7);
    // A hit ending inside a character is shown with all of it.
    size_t end = at + 7;
    while (end < line.size() && UTF8Length(line, end) == 0) ++end;
    EXPECT_NE(got.find(line.substr(at, end - at)), std::string::npos) << at;
  }
}

}  // namespace
}  // namespace scribbet::files
