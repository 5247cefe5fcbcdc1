#pragma once

// Blanks are the space and the horizontal tab: the optional white space
// that may stand around the elements of a header value or a list.

#include <string_view>

namespace scribbet::base::text {

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// s without its leading and trailing blanks; line breaks and other white
// space stay.
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace scribbet::base::text
