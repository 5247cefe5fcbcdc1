/*
 * Escapes a path byte by byte, with a table built at compile time deciding which bytes stay as
 * they are.
 */
#include "backend/platform/base/text/path_escape.h"

#include <array>

namespace scribbet::base::text {
namespace {

constexpr std::array<bool, 256> kKeep = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("-_.~$&+,/:;=@")) t[c] = true;
  return t;
}();

}  // namespace

// A '%' is not kept, so escaping twice changes the text again: "%20" becomes "%2520".
void AppendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : path) {
    // A plain char may be negative, which would index outside the table.
    const auto c = static_cast<unsigned char>(ch);
    if (kKeep[c]) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // Byte 0xC3 splits into 12 and 3, giving "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  AppendEscapedPath(out, path);
  return out;
}

}  // namespace scribbet::base::text
