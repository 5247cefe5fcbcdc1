#pragma once

// How the plain form writes a message: bare when every byte may stand in a
// key=value line as it is, else quoted by base::text's quoting.

#include <cstddef>
#include <string>
#include <string_view>

namespace scribbet::logger {

// True when value cannot be written bare: it holds a byte other than ASCII
// letters, digits and "-._/@^+". The empty value is bare.
bool NeedsQuoting(std::string_view value);

// Appends value as the plain form writes it: bare, or in double quotes and
// escaped by base::text::WriteEscaped.
void AppendValue(std::string& out, std::string_view value);

// An upper bound on the bytes WriteValue makes of n bytes.
constexpr size_t ValueMax(size_t n) { return 4 * n + 2; }

// AppendValue writing at p, which must have room for ValueMax bytes;
// returns the end of what it wrote.
char* WriteValue(char* p, std::string_view value);

}  // namespace scribbet::logger
