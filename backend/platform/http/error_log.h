#pragma once

// The engine's own diagnostics, on standard error.

#include <initializer_list>
#include <string_view>

namespace scribbet::http {

// Writes one diagnostic line to standard error: the local date and time,
// then the message's pieces, then a line feed unless the last ends with one.
// Allocates nothing, so it reports also when memory has run out; a line
// longer than 64 KiB is cut short and ends in "...".
void LogError(std::string_view message);
void LogError(std::initializer_list<std::string_view> pieces);

// The report of a failure that escaped a handler: the peer, the failure's
// text and the call stack where it was thrown, each cut at a bound so that
// no report can take much memory. thrown is the exception's object
// (dynamic_cast<const void*>(&e)); when its throw is not known, the stack
// is the caller's; without one when even that cannot be had.
void LogPanic(std::string_view peer, std::string_view what, const void* thrown);

}  // namespace scribbet::http
