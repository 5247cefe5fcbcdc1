#pragma once

// Converters from flag text to values. A failure names the converter and
// quotes the text (base::text::Quote), then gives the reason, as in
//   strconv.ParseInt: parsing "abc": invalid syntax

#include <cstdint>
#include <string_view>

#include "backend/platform/base/error.h"

namespace scribbet::cli {

// A signed 64-bit integer: an optional sign, then "0x"/"0X" (base 16),
// "0b"/"0B" (base 2), "0o"/"0O" or a bare leading "0" (base 8), else base
// 10. Single underscores may stand between digits and after a base prefix.
// Fails with "... invalid syntax" or "... value out of range".
base::Result<int64_t> ParseInt(std::string_view s);

// "1", "t", "T", "TRUE", "true", "True" and their "0"/"f"/"false" twins;
// anything else fails with "... invalid syntax".
base::Result<bool> ParseBool(std::string_view s);

}  // namespace scribbet::cli
