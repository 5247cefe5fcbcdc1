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

// path made absolute against the working directory (as it is unless
// relative), then cleaned; only cleaned when the working directory is
// unknown.
std::string AbsolutePath(std::string_view path);

// path as one word of a POSIX shell's command line, for commands shown to
// people: as it is when it holds only letters, digits and "/._-+,:@%", else
// in single quotes.
std::string ShellWord(std::string_view path);

}  // namespace scribbet::base
