#include "backend/internal/files/fold.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace scribbet::files {
namespace {

using namespace std::string_literals;

TEST(FoldTest, FullCaseFolding) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Hello, World", "hello, world"},
      {"@[`{", "@[`{"},  // the neighbours of A-Z and a-z stay
      {"ÉTÉ été", "été été"},
      {"Straße STRASSE ẞ", "strasse strasse ss"},
      {"\u212a\u017f", "ks"},            // Kelvin sign, long s
      {"\ufb01le", "file"},              // a ligature grows shorter
      {"\u0130", "i\u0307"},             // and a dotted capital longer
      {"\u0390", "\u03b9\u0308\u0301"},  // one character becomes three
      {"ΣΑΣ σας", "σασ σασ"},            // final sigma folds too
      {"\U00010400", "\U00010428"},      // Deseret, past the BMP
      {"e\u0301", "e\u0301"},            // no normalisation
      {"a\xff"
       "B\xc3(\xed\xa0\x80Z"s,
       "a\xff"
       "b\xc3(\xed\xa0\x80z"s},
      {"日本語 テキスト", "日本語 テキスト"},
      {""s, ""s},
  };
  for (const Case& c : cases) EXPECT_EQ(Fold(c.in), c.want) << c.in;
}

// Sixteen bytes at a time where the text is ASCII, one character at a time
// elsewhere: every position of a non-ASCII character in a block, and every
// length around the block size, must fold as character by character does.
TEST(FoldTest, BlocksAgreeWithCharacters) {
  const std::string pieces[] = {"AbC", "É", "ß", "\ufb01", "\xff", "\n", "Z"};
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string in, want;
    size_t count = rng() % 40;
    for (size_t k = 0; k < count; ++k) {
      // Mostly ASCII, as text is.
      size_t pick = rng() % 10;
      const std::string& p = pieces[pick < 4 ? 0 : pick - 3];
      in += p;
      want += Fold(p);
    }
    EXPECT_EQ(Fold(in), want) << in;
  }
}

TEST(FoldTest, ReusedBufferKeepsNoStaleBytes) {
  std::string buf;
  EXPECT_EQ(FoldInto(std::string(100, 'X'), buf), 100u);
  size_t n = FoldInto("ÀB", buf);
  EXPECT_EQ(buf.substr(0, n), "àb");
}

TEST(FoldTest, OffsetsMapBackToWholeCharacters) {
  // "a" "ﬁ"(3 bytes -> "fi") "b" "İ"(2 bytes -> 3) "c"
  const std::string in = "a\ufb01b\u0130c";
  std::string buf;
  std::vector<Shift> shifts;
  size_t n = FoldInto(in, buf, &shifts);
  ASSERT_EQ(buf.substr(0, n), "afibi\u0307c");
  ASSERT_EQ(shifts.size(), 2u);
  struct Case {
    size_t folded;
    bool roundUp;
    size_t want;
  };
  const Case cases[] = {
      {0, false, 0}, {1, false, 1}, {2, false, 1},  // inside "fi": the ligature
      {2, true, 4},  {3, false, 4}, {4, false, 5},  // "b", then "İ"
      {5, true, 7},  {6, false, 5}, {7, false, 7},  // inside, then "c"
      {8, false, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OriginalOffset(shifts, c.folded, c.roundUp), c.want)
        << c.folded << (c.roundUp ? " up" : "");
  }
}

TEST(UTF8Test, Validity) {
  struct Case {
    std::string s;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"é€😀", true},
      {"\xc0\xaf"s, false},
      {"\xed\xa0\x80"s, false},      // overlong, surrogate
      {"\xf4\x90\x80\x80"s, false},  // past U+10FFFF
      {"\xe2\x82"s, false},
      {"\x80"s, false},
      {"a\0b"s, true},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidUTF8(c.s), c.valid) << c.s;
}

}  // namespace
}  // namespace scribbet::files
