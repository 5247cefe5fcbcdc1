#include "backend/internal/files/find.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace scribbet::files {
namespace {

// Against std::string::find on texts of every length around the vector
// widths, with needles cut from them (found) and made up (mostly not).
TEST(FindBytesTest, AgreesWithStringFind) {
  std::mt19937 rng(3);
  const std::string alphabet = "abab\nc\xc3\xa9";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (size_t k = 0, len = rng() % 90; k < len; ++k)
      text += alphabet[rng() % alphabet.size()];
    std::string needle;
    if (!text.empty() && rng() % 2) {
      size_t at = rng() % text.size();
      needle = text.substr(at, 1 + rng() % 6);
    } else {
      for (size_t k = 0, len = rng() % 5; k < len; ++k)
        needle += alphabet[rng() % alphabet.size()];
    }
    size_t from = text.empty() ? 0 : rng() % (text.size() + 2);
    ASSERT_EQ(FindBytes(text, needle, from), text.find(needle, from))
        << "text=" << text << " needle=" << needle << " from=" << from;
  }
}

// Against std::count on texts of every length around the vector steps,
// dense and sparse in the byte, starting at every alignment.
TEST(CountByteTest, AgreesWithCount) {
  std::mt19937 rng(7);
  for (int round = 0; round < 5000; ++round) {
    const unsigned every = 1 + rng() % 70;
    std::string text;
    for (size_t k = 0, len = rng() % 600; k < len; ++k)
      text += rng() % every == 0 ? '\n' : static_cast<char>(rng() % 256);
    const size_t from = text.empty() ? 0 : rng() % text.size();
    const std::string_view view = std::string_view(text).substr(from);
    ASSERT_EQ(CountByte(view, '\n'),
              static_cast<size_t>(std::count(view.begin(), view.end(), '\n')))
        << "length " << view.size();
  }
  // Every byte one: more than a byte lane holds over the steps together.
  const std::string all(100000, '\n');
  EXPECT_EQ(CountByte(all, '\n'), all.size());
}

// Two-Way alone, on every text of a small alphabet against needles that
// are periodic, nearly periodic and neither: the shapes its two branches
// and its memory of a shift are for.
TEST(TwoWayTest, AgreesWithStringFind) {
  std::mt19937 rng(5);
  for (int round = 0; round < 20000; ++round) {
    const char* alphabet = round % 3 == 0   ? "ab"
                           : round % 3 == 1 ? "aab"
                                            : "abc";
    const size_t letters = std::char_traits<char>::length(alphabet);
    std::string needle;
    for (size_t k = 0, len = 1 + rng() % 12; k < len; ++k)
      needle += alphabet[rng() % letters];
    if (round % 4 == 0) {
      // A needle that repeats, perhaps with one byte changed.
      std::string unit = needle.substr(0, 1 + rng() % needle.size());
      needle.clear();
      for (size_t k = 0, times = 2 + rng() % 4; k < times; ++k) needle += unit;
      if (rng() % 2) needle[rng() % needle.size()] = alphabet[rng() % letters];
    }
    std::string text;
    for (size_t k = 0, len = rng() % 120; k < len; ++k)
      text += alphabet[rng() % letters];
    const TwoWay tw(needle);
    ASSERT_EQ(tw.Find(needle, text.data(), text.size(), false),
              text.find(needle))
        << "text=" << text << " needle=" << needle;
    std::string upper = text;
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    ASSERT_EQ(tw.Find(needle, upper.data(), upper.size(), true),
              text.find(needle))
        << "text=" << upper << " needle=" << needle;
  }
}

// Texts where every offset is a candidate of the vector scan that fails
// late, so that verification runs out of its bound and Two-Way finishes:
// the hit must be the same wherever the switch happens.
TEST(FindBytesTest, RepeatedBytesFindTheSameHits) {
  struct Case {
    size_t run, k;  // a run of run dashes; the needle's dashes on each side
    bool hit;       // an "x" with k dashes on both sides is in the text
    size_t at;      // where that x stands
  };
  const Case cases[] = {
      {300'000, 2'000, false, 0},    {300'000, 2'000, true, 250'000},
      {300'000, 2'000, true, 2'000}, {300'000, 40, true, 299'000},
      {100'000, 10'000, false, 0},   {100'000, 10'000, true, 89'990},
      {5'000, 1'000, true, 4'000},   {300'000, 1, true, 150'000},
  };
  for (const Case& c : cases) {
    std::string text(c.run, '-');
    if (c.hit) text[c.at] = 'x';
    const std::string needle =
        std::string(c.k, '-') + "x" + std::string(c.k, '-');
    const size_t want = text.find(needle);
    EXPECT_EQ(FindBytes(text, needle), want) << c.run << " " << c.k;
    EXPECT_EQ(ASCIINeedle(needle).Find(text), want) << c.run << " " << c.k;
    std::string upper = text;
    for (char& ch : upper) ch = ch == 'x' ? 'X' : ch;
    EXPECT_EQ(ASCIINeedle(needle).Find(upper), want) << c.run << " " << c.k;
    // The same from an offset past a hit.
    if (want != std::string::npos) {
      EXPECT_EQ(FindBytes(text, needle, want + 1), std::string::npos);
    }
  }
}

// Long needles with many candidates in ordinary-looking text: the scan,
// the switch and Two-Way agree with std::string::find.
TEST(FindBytesTest, LongNeedlesAgreeWithStringFind) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    const std::string alphabet = round % 2 ? "ab" : "a-b\n";
    std::string text;
    for (size_t k = 0, len = 2000 + rng() % 3000; k < len; ++k)
      text += alphabet[rng() % alphabet.size()];
    std::string needle;
    if (rng() % 2) {
      size_t at = rng() % (text.size() - 600);
      needle = text.substr(at, 40 + rng() % 500);
    } else {
      for (size_t k = 0, len = 40 + rng() % 300; k < len; ++k)
        needle += alphabet[rng() % alphabet.size()];
    }
    size_t from = rng() % 100;
    ASSERT_EQ(FindBytes(text, needle, from), text.find(needle, from))
        << "round " << round;
    ASSERT_EQ(ASCIINeedle(needle).Find(text, from), text.find(needle, from))
        << "round " << round;
  }
}

}  // namespace
}  // namespace scribbet::files
