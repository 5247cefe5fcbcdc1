#pragma once

// printf-style formatting of a log message.

#include <initializer_list>
#include <string>
#include <string_view>

#include "backend/internal/logger/logger.h"

namespace scribbet::logger {

// Appends format with its placeholders replaced. A placeholder is "%", the
// flags "-+ 0#" ("#" is accepted and ignored), a width, a precision after
// ".", and a verb:
//   %s  text, or an error's message
//   %d  an integer, in decimal
//   %v  any argument: text, an error's message or "<nil>", or an integer
//   %%  a percent sign; takes no argument, and its width is ignored
// A width pads with spaces to that many characters, on the left, or on the
// right with "-"; "0" pads an integer with zeros after its sign instead,
// unless a precision is given. A precision cuts text to that many
// characters and gives an integer at least that many digits (none for 0
// at precision 0). "+" and " " put a sign or a space before a non-negative
// integer. Widths and precisions above 1000000 are refused.
//
// Faults are written into the message rather than reported:
//   %!d(string=x)        a verb that does not fit its argument, shown as
//                        string=..., int=..., error=... or <nil>
//   %!d(MISSING)         no argument left for the verb
//   %!(EXTRA int=1, ...) arguments left over, in the same notation
//   %!(NOVERB)           a placeholder cut off by the end of the format
//   %!(BADWIDTH)         a width, or %!(BADPREC) a precision, over the
//                        limit; the verb is then formatted without it
void AppendFormatted(std::string& out, std::string_view format,
                     std::initializer_list<Arg> args);

}  // namespace scribbet::logger
