#pragma once

// The parts of Markdown links that inline links and link reference
// definitions share: labels, destinations and titles.

#include <cstddef>
#include <string>
#include <string_view>

#include "backend/internal/files/markdown/html.h"

namespace scribbet::markdown {

// Labels of links and definitions are at most this many bytes long.
inline constexpr size_t kMaxLabelBytes = 999;

inline bool IsAsciiPunctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') ||
         (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}
// Space, tab, line feed, line tabulation, form feed, carriage return.
inline bool IsAsciiSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The link label at s[pos] == '[': "[", at most kMaxLabelBytes bytes
// holding no bracket that is not escaped, "]". Its length (0: none), and
// what lies between the brackets in *inner.
size_t ScanLabel(std::string_view s, size_t pos, std::string_view* inner);

// The link destination at s[pos]: "<…>" on one line, or text without white
// space or control characters, its parentheses escaped or nested at most
// 32 deep (one still open where it ends counts as text). Its length (npos: none; 0 for an empty one), the destination as
// written in *raw (without the angle brackets).
size_t ScanDestination(std::string_view s, size_t pos, std::string_view* raw);

// The link title at the finder's text[pos]: "…", '…' or (…), holding its
// closing character only escaped. Its length, or 0.
size_t ScanTitle(Finder& text, size_t pos);

// A destination as a link leads to it: trimmed, backslash escapes and
// character references read.
std::string CleanDestination(std::string_view raw);

// Text with backslash escapes of ASCII punctuation and character
// references read, appended to out.
void AppendUnescaped(std::string& out, std::string_view s);

}  // namespace scribbet::markdown
