/*
 * Looks each byte up in a table to decide whether a value may stand bare, then copies it or has it
 * quoted; AppendValue only sizes the string around WriteValue.
 */
#include "backend/internal/logger/escape.h"

#include <array>
#include <cstring>

#include "backend/platform/base/text/quote.h"

namespace scribbet::logger {
namespace {

constexpr std::array<bool, 256> kBare = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("-._/@^+")) t[c] = true;
  return t;
}();

}  // namespace

bool NeedsQuoting(std::string_view value) {
  for (char c : value) {
    // Without the cast, bytes from 0x80 up would be negative indexes where char is signed.
    if (!kBare[static_cast<unsigned char>(c)]) return true;
  }
  return false;
}

char* WriteValue(char* p, std::string_view value) {
  if (!NeedsQuoting(value)) {
    std::memcpy(p, value.data(), value.size());
    return p + value.size();
  }
  *p++ = '"';
  p = base::text::WriteEscaped(p, value, '"');
  *p++ = '"';
  return p;
}

void AppendValue(std::string& out, std::string_view value) {
  const size_t old = out.size();
  // Makes room for the worst case, then cuts back: 3 bytes reserve 14.
  out.resize(old + ValueMax(value.size()));
  out.resize(
      static_cast<size_t>(WriteValue(out.data() + old, value) - out.data()));
}

}  // namespace scribbet::logger
