#pragma once

#include <string_view>

namespace scribbet::http {

// Writes one diagnostic line of the HTTP layer to standard error:
// "YYYY/MM/DD HH:MM:SS " in local time, the message, and a line feed.
void LogError(std::string_view message);

}  // namespace scribbet::http
