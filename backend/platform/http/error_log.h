#pragma once

#include <initializer_list>
#include <string_view>

namespace scribbet::http {

// Writes one diagnostic line to standard error: the local date and time,
// then the message's pieces, then a line feed unless the last ends with one.
// Allocates nothing, so it reports also when memory has run out.
void LogError(std::string_view message);
void LogError(std::initializer_list<std::string_view> pieces);

// The report of a failure that escaped a handler: the peer, the failure's
// text and the call stack, each cut at a bound so that no report can take
// much memory; without the stack when even that cannot be had.
void LogPanic(std::string_view peer, std::string_view what);

}  // namespace scribbet::http
