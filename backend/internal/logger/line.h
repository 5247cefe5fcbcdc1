#pragma once

// The parts of a log line around its message: the level's name, text and
// colour, the time stamp, and the coloured form's message column.

#include <cstddef>
#include <ctime>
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

// Appends local as an RFC 3339 date-time without fractions, its zone taken
// from tm_gmtoff: "Z" at zero, else "+hh:mm" or "-hh:mm".
void AppendTimestamp(std::string& out, const std::tm& local);

// Appends the coloured form's message column: message with one trailing
// line feed removed, then spaces up to kMessageWidth characters (UTF-8
// code points, each invalid byte counted as one).
void AppendPadded(std::string& out, std::string_view message);

// An upper bound on the bytes WritePadded makes of n bytes.
constexpr size_t PaddedMax(size_t n) { return n + kMessageWidth; }

// AppendPadded writing at p, which must have room for PaddedMax bytes;
// returns the end of what it wrote.
char* WritePadded(char* p, std::string_view message);

}  // namespace scribbet::logger
