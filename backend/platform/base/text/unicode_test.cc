/*
 * Checks IsPrint against chosen code points, then against a separate predicate from the test
 * helpers over the range up to U+10FFFF.
 */
#include "backend/platform/base/text/unicode.h"

#include <gtest/gtest.h>

#include "backend/testing/printable.h"

namespace scribbet::base::text {
namespace {

TEST(UnicodeTest, IsPrint) {
  const struct {
    char32_t r;
    bool want;
  } cases[] = {
      {U'a', true},        {U' ', true},     {U'~', true},    {0xE9, true},
      {0x301, true},       {0x20AC, true},   {0xFFFD, true},  {0x1F600, true},
      {U'\t', false},      {0x7F, false},    {0x85, false},   {0xA0, false},
      {0xAD, false},       {0x2028, false},  {0x200B, false}, {0xE000, false},
      {0x378, false},      {0xF0000, false}, {0xD800, false}, {0x110000, false},
      {0xFFFFFFFF, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsPrint(c.r), c.want) << std::hex << static_cast<uint32_t>(c.r);
}

// Over every code point, against the rule written from its definition.
TEST(UnicodeTest, IsPrintFollowsTheCategories) {
  // Surrogates are not skipped, so both sides must agree on them too; values past the range are
  // covered by the table above.
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    const bool want = test::PrintableByCategory(r);
    // The assertion stops at the first mismatch instead of reporting each one.
    ASSERT_EQ(IsPrint(r), want) << std::hex << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace scribbet::base::text
