#pragma once

// HTTP tokens: the names of methods, header fields and parameters. A token
// is one or more tchar: a letter, a digit or one of !#$%&'*+-.^_`|~ (RFC
// 9110, section 5.6.2). Every other byte, space, controls and the delimiters
// "(),/:;<=>?@[\]{} included, ends a token.

#include <string_view>

namespace scribbet::base::text {

constexpr bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
      (c >= 'A' && c <= 'Z')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether s is a token: not empty, and tchar only.
constexpr bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

}  // namespace scribbet::base::text
