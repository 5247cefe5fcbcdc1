#pragma once

#include <string>
#include <string_view>

namespace scribbet::base {

// The shortest path naming the same file as path, by lexical processing
// alone: runs of "/" become one, "." elements go, a ".." element goes with
// the element before it, ".." at the root goes (a relative path keeps its
// leading ".." elements), a trailing "/" goes; an empty result is ".".
// (A request path keeps its trailing "/": router::CanonicalPath.)
std::string CleanFilePath(std::string_view path);

}  // namespace scribbet::base
