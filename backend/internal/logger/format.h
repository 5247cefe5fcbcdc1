#pragma once

// The pieces a log line is made of, as pure functions over byte strings, so
// they can be tested and fuzzed without a Logger.

#include <ctime>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "backend/internal/logger/logger.h"

namespace scribbet::logger {

// Width, in characters, that the coloured form fills a message to.
inline constexpr size_t kMessageWidth = 44;

// The plain form's name of a level ("info"), the coloured form's four-letter
// text ("INFO") and its SGR colour code (36). A number outside the seven
// levels gets "unknown", "UNKN" and 37.
std::string_view LevelName(Level level);
std::string_view LevelText(Level level);
int LevelColour(Level level);

// True when value cannot be written bare: it holds a character other than
// ASCII letters, digits and "-._/@^+". The empty value is bare.
bool NeedsQuoting(std::string_view value);

// Appends value as the plain form writes it: bare, or quoted by AppendQuoted.
void AppendValue(std::string& out, std::string_view value);

// Appends value in double quotes, escaping '"' and '\\', the C escapes
// \a \b \f \n \r \t \v, other controls and bytes that are not valid UTF-8 as
// \xhh, and other non-printable characters as \uhhhh or \Uhhhhhhhh.
// Printable means a Unicode letter, mark, number, punctuation or symbol, or
// the ASCII space.
void AppendQuoted(std::string& out, std::string_view value);

// Upper bounds on the bytes that WriteValue and WritePadded produce for an
// input of n bytes: an invalid byte becomes four ("\xff").
constexpr size_t ValueMax(size_t n) { return 4 * n + 2; }
constexpr size_t PaddedMax(size_t n) { return n + kMessageWidth; }

// AppendValue, AppendQuoted and AppendPadded writing at p, which must have
// room for ValueMax or PaddedMax bytes; they return the end of what they
// wrote.
char* WriteValue(char* p, std::string_view value);
char* WriteQuoted(char* p, std::string_view value);
char* WritePadded(char* p, std::string_view message);

// WriteValue of the message that AppendFormatted makes of format and args,
// written without building that message first, at p, which must have room
// for FormattedValueMax bytes. Covers the common case only: ASCII text and
// arguments, and bare %s, %d, %v and %% that fit their arguments. Otherwise
// returns nullptr, having written scratch bytes at p, and the caller
// formats the message apart.
size_t FormattedValueMax(std::string_view format,
                         std::initializer_list<Arg> args);
char* WriteFormattedValue(char* p, std::string_view format,
                          std::initializer_list<Arg> args);

// The inverse of AppendValue: the original bytes of a value that it wrote,
// or nullopt when text is not something AppendValue can produce.
std::optional<std::string> ParseValue(std::string_view text);

// Number of characters in s: UTF-8 sequences, each invalid byte counted as
// one.
size_t CharCount(std::string_view s);

// Appends the coloured form's message column: message with one trailing
// line feed removed, then spaces up to kMessageWidth characters.
void AppendPadded(std::string& out, std::string_view message);

// Appends local as an RFC 3339 date-time without fractions, its zone taken
// from tm_gmtoff: "Z" at zero, else "+hh:mm" or "-hh:mm".
void AppendTimestamp(std::string& out, const std::tm& local);

// Appends format with its placeholders replaced, the way Go's fmt does for
// the verbs it knows here: %s (text, or an error's message), %d (an integer),
// %v (any argument), %% (a percent sign), with the flags "-+ 0", a width and
// a precision. Faults are written into the text rather than reported:
// "%!d(string=x)" for a verb that does not fit its argument, "%!d(MISSING)"
// for a missing argument, "%!(EXTRA int=1, ...)" for arguments left over and
// "%!(NOVERB)" for a "%" at the very end.
void AppendFormatted(std::string& out, std::string_view format,
                     std::initializer_list<Arg> args);

}  // namespace scribbet::logger
