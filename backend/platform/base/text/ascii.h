#pragma once

// ASCII letter case: only A-Z and a-z have another case; every other byte,
// those of UTF-8 sequences included, is its own lower and upper case.

#include <string>
#include <string_view>

namespace scribbet::base::text {

constexpr char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

std::string ToLower(std::string_view s);

// Whether a and b are the same once their ASCII letters are lowered.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace scribbet::base::text
