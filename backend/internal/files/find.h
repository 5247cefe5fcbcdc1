#pragma once

// Substring search over folded text, the inner loop of every search.

#include <cstddef>
#include <string_view>

namespace scribbet::files {

// The offset of the first occurrence of needle in text at or after from, or
// std::string_view::npos. An empty needle is found at from. Compares bytes:
// both sides are folded already.
size_t FindBytes(std::string_view text, std::string_view needle,
                 size_t from = 0);

}  // namespace scribbet::files
