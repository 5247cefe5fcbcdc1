#include "backend/platform/base/text/unicode.h"

#include <utf8proc.h>

#include "backend/platform/base/text/utf8.h"

namespace scribbet::base::text {

bool IsPrint(char32_t r) {
  if (r == U' ') return true;
  if (!IsScalarValue(r)) return false;
  // utf8proc numbers the categories so that Lu through So are exactly the
  // letters, marks, numbers, punctuation and symbols.
  static_assert(UTF8PROC_CATEGORY_LU + 21 == UTF8PROC_CATEGORY_SO);
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

}  // namespace scribbet::base::text
