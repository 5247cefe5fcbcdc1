#pragma once

// Substring search, the inner loop of every search: over folded text, and
// over text as written for a needle of ASCII bytes.

#include <cstddef>
#include <string>
#include <string_view>

namespace scribbet::files {

// The offset of the first occurrence of needle in text at or after from, or
// std::string_view::npos. An empty needle is found at from. Compares bytes:
// both sides are folded already.
size_t FindBytes(std::string_view text, std::string_view needle,
                 size_t from = 0);

// The offset of the first byte at or after from that is one of bytes (at
// most kMaxHighBytes of them, each 0x80 or above), or
// std::string_view::npos.
inline constexpr size_t kMaxHighBytes = 8;
size_t FindHighByte(std::string_view text, std::string_view bytes,
                    size_t from = 0);

// A needle of ASCII bytes in folded form (letters in lower case), found in
// text whose ASCII letters may be in either case; every other byte compares
// as it is.
class ASCIINeedle {
 public:
  explicit ASCIINeedle(std::string_view folded);
  // As FindBytes, with A-Z in text read as a-z.
  size_t Find(std::string_view text, size_t from = 0) const;
  size_t size() const { return needle_.size(); }

 private:
  std::string needle_;
  std::string caseBits_;  // 0x20 where the needle holds a letter, else 0
};

}  // namespace scribbet::files
