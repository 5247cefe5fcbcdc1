#pragma once

// Quoting of text for messages, byte for byte as Go's strconv.Quote and
// strconv.QuoteRune write it: printable UTF-8 is kept, quotes and
// backslashes are escaped, and everything else becomes \a \b \f \n \r \t \v,
// \xNN (control characters and bytes that are not valid UTF-8), \uNNNN or
// \UNNNNNNNN.

#include <string>
#include <string_view>

namespace scribbet::cli {

// Decodes the UTF-8 sequence at the start of s (which must not be empty).
// Returns the code point and its length; an invalid or incomplete sequence,
// an overlong form or a surrogate gives kInvalidRune and length 1.
struct Decoded {
  char32_t rune;
  size_t size;
};
inline constexpr char32_t kInvalidRune = 0xFFFD;
Decoded DecodeRune(std::string_view s);

// Whether r is printable: a letter, mark, number, punctuation or symbol, or
// the ASCII space.
bool IsPrint(char32_t r);

// s in double quotes.
std::string Quote(std::string_view s);

// One character in single quotes, as in 'p'. Values that are no Unicode
// scalar value are written as U+FFFD.
std::string QuoteRune(char32_t r);

}  // namespace scribbet::cli
