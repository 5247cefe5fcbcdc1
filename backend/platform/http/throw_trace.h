#pragma once

// Where exceptions were thrown. Every throw in the process records the call
// stack at the throw point, for the last few throws, so that the report of
// one that escaped a handler shows where it came from: by the time it is
// caught, the frames that threw it have been unwound.

#include <cstddef>
#include <span>

namespace scribbet::http::internal {

// The most frames recorded for a throw.
inline constexpr size_t kThrowFrames = 64;

// Copies into out the return addresses recorded when the exception object
// at thrown (its most-derived object, dynamic_cast<const void*>(&e)) was
// thrown, innermost first; returns how many, 0 when no record of it is left.
size_t ThrownFrames(const void* thrown, std::span<const void*> out);

}  // namespace scribbet::http::internal
