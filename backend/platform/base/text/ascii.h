#pragma once

// ASCII letter case: only A-Z and a-z have another case; every other byte,
// those of UTF-8 sequences included, is its own lower and upper case. And
// the value of a hexadecimal digit.

#include <string>
#include <string_view>

namespace scribbet::base::text {

constexpr char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

std::string ToLower(std::string_view s);

// Whether a and b are the same once their ASCII letters are lowered.
bool EqualFold(std::string_view a, std::string_view b);

// The value of a hexadecimal digit 0-9, a-f or A-F; -1 for any other byte.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace scribbet::base::text
