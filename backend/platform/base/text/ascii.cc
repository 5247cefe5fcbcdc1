/*
 * Extends the single-character ToLower to whole strings, byte by byte.
 */
#include "backend/platform/base/text/ascii.h"

namespace scribbet::base::text {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Lowering never changes the length, so unequal sizes settle it and b[i] stays in range.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

}  // namespace scribbet::base::text
