#include "backend/internal/files/find.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace scribbet::files
