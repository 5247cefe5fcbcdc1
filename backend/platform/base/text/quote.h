#pragma once

// Quoting of text for messages and log lines. Inside the quotes, printable
// UTF-8 (see IsPrint) stays as it is; the quote character and the backslash
// get a backslash in front; the controls BEL BS FF LF CR HT VT become
// \a \b \f \n \r \t \v; other ASCII controls, DEL and every byte that is not
// valid UTF-8 become \xhh; every other code point becomes \uhhhh, or
// \Uhhhhhhhh past U+FFFF. Hex digits are lower case. The quoted form is
// thus one line of printable, valid UTF-8 from which the bytes can be read
// back exactly.

#include <cstddef>
#include <string>
#include <string_view>

namespace scribbet::base::text {

// An upper bound on the bytes WriteEscaped makes of n bytes: an invalid
// byte becomes four ("\xff").
constexpr size_t EscapedMax(size_t n) { return 4 * n; }

// Writes s escaped as inside quotes made of quote (a printable ASCII
// character other than the backslash), without the quotes themselves, at p,
// which must have room for EscapedMax(s.size()) bytes. Returns the end of what
// it wrote.
char* WriteEscaped(char* p, std::string_view s, char quote);
void AppendEscaped(std::string& out, std::string_view s, char quote);

// s in double quotes.
std::string Quote(std::string_view s);

// One code point in single quotes, as in 'p'; a value that is no scalar
// value is written as U+FFFD.
std::string QuoteRune(char32_t r);

}  // namespace scribbet::base::text
