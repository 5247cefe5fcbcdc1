#include "backend/platform/base/text/unicode.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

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

// Over every code point: the ASCII space, and the general categories of
// letters, marks, numbers, punctuation and symbols, named one by one.
TEST(UnicodeTest, IsPrintFollowsTheCategories) {
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    bool want = r == U' ';
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_MN:
      case UTF8PROC_CATEGORY_MC:
      case UTF8PROC_CATEGORY_ME:
      case UTF8PROC_CATEGORY_ND:
      case UTF8PROC_CATEGORY_NL:
      case UTF8PROC_CATEGORY_NO:
      case UTF8PROC_CATEGORY_PC:
      case UTF8PROC_CATEGORY_PD:
      case UTF8PROC_CATEGORY_PS:
      case UTF8PROC_CATEGORY_PE:
      case UTF8PROC_CATEGORY_PI:
      case UTF8PROC_CATEGORY_PF:
      case UTF8PROC_CATEGORY_PO:
      case UTF8PROC_CATEGORY_SM:
      case UTF8PROC_CATEGORY_SC:
      case UTF8PROC_CATEGORY_SK:
      case UTF8PROC_CATEGORY_SO:
        want = true;
        break;
      default:
        break;
    }
    ASSERT_EQ(IsPrint(r), want) << std::hex << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace scribbet::base::text
