#pragma once

// Substring search, the inner loop of every search: over folded text, and
// over text as written for a needle of ASCII bytes.
//
// Candidates are found with vector compares of the needle's first and last
// bytes and verified in between; verification is bounded by the bytes
// scanned, and past that bound (a needle and text made of one repeated byte
// make every offset a candidate that fails only at the needle's middle) the
// rest of the text goes to the Two-Way algorithm (Crochemore and Perrin),
// whose time is linear in the text and needle whatever they hold. So no
// query costs more than a constant times the text it searches.

#include <cstddef>
#include <string>
#include <string_view>

namespace scribbet::files {

// The critical factorization of a needle that the Two-Way algorithm
// searches with; the needle itself is passed to each call.
class TwoWay {
 public:
  TwoWay() = default;
  explicit TwoWay(std::string_view needle);
  // The first occurrence of needle (the one this was made of) in s[0, n),
  // with each byte of s read through lower (A-Z as a-z) when asked, or
  // std::string_view::npos. needle is not empty.
  size_t Find(std::string_view needle, const char* s, size_t n,
              bool lower) const;

 private:
  ptrdiff_t critical_ = -1;  // the left part is needle[0, critical_ + 1)
  size_t period_ = 1;
  bool periodic_ = false;  // the left part repeats at period_
};

// A needle compared byte for byte: both sides are folded already.
class BytesNeedle {
 public:
  explicit BytesNeedle(std::string_view needle);
  // The offset of the first occurrence in text at or after from, or
  // std::string_view::npos. An empty needle is found at from.
  size_t Find(std::string_view text, size_t from = 0) const;
  size_t size() const { return needle_.size(); }

 private:
  std::string needle_;
  TwoWay twoWay_;
};

// BytesNeedle(needle).Find(text, from), for a needle used once.
size_t FindBytes(std::string_view text, std::string_view needle,
                 size_t from = 0);

// The offset of the first byte at or after from that is one of bytes (at
// most kMaxHighBytes of them, each 0x80 or above), or
// std::string_view::npos.
inline constexpr size_t kMaxHighBytes = 8;
size_t FindHighByte(std::string_view text, std::string_view bytes,
                    size_t from = 0);

// How many times byte stands in text (the line feeds before a hit, counted
// over whole windows of a large document).
size_t CountByte(std::string_view text, char byte);

// A needle of ASCII bytes in folded form (letters in lower case), found in
// text whose ASCII letters may be in either case; every other byte compares
// as it is.
class ASCIINeedle {
 public:
  explicit ASCIINeedle(std::string_view folded);
  // As FindBytes, with A-Z in text read as a-z.
  size_t Find(std::string_view text, size_t from = 0) const;
  size_t size() const { return needle_.size(); }
  // Whether, told in one pass, text holds no offset where the needle's first
  // and last bytes (in either case) stand at its length apart, and none of
  // bytes (at most kMaxHighBytes, each 0x80 or above): then Find finds
  // nothing in it, and none of those bytes is there. False says nothing.
  // The needle is not empty. With lineFeeds, the line feeds of text[0,
  // countTo) are counted into it on the way, whatever the answer.
  bool Clear(std::string_view text, std::string_view bytes, size_t countTo = 0,
             size_t* lineFeeds = nullptr) const;

 private:
  std::string needle_;
  std::string caseBits_;  // 0x20 where the needle holds a letter, else 0
  TwoWay twoWay_;
};

}  // namespace scribbet::files
