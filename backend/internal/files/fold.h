#pragma once

// Case folding for search. Text is folded with Unicode's full case folding
// (CaseFolding.txt's C and F mappings, utf8proc's UTF8PROC_CASEFOLD), one
// character at a time and without normalisation: "É" and "é" fold alike,
// and "ß", "ẞ", "SS" and "ss" all fold to "ss", so that a search for
// "strasse" finds "Straße". A precomposed "é" and "e" with a combining accent
// stay different. Bytes that are not valid UTF-8 pass through unchanged, so
// line feeds and every offset outside a changed character keep their place
// relative to their neighbours.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scribbet::files {

// A character whose folded form has another length than the original, as
// offsets in both texts. Between shifts the two texts run byte for byte.
struct Shift {
  uint32_t folded = 0;     // start of the folded form
  uint32_t original = 0;   // start of the original character
  uint16_t foldedLen = 0;  // bytes of each
  uint16_t originalLen = 0;
};

// Writes the folded form of in to the front of buf and returns its length.
// buf serves as storage and grows as needed: its size is capacity, not
// content, so a buffer used again costs no clearing. With shifts, appends
// every change of length (in is at most 4 GiB).
size_t FoldInto(std::string_view in, std::string& buf,
                std::vector<Shift>* shifts = nullptr);

// The folded form of in.
std::string Fold(std::string_view in);

// Builds the tables folding looks characters up in (a few milliseconds of
// CPU), which the first fold or Needle would otherwise build while a
// search waits. Safe to call more than once and from several threads.
void PrepareFolding();

// A set of ASCII bytes.
class ASCIISet {
 public:
  void Add(unsigned char c) {
    if (c < 0x80) bits_[c >> 6] |= uint64_t{1} << (c & 63);
  }
  bool Has(unsigned char c) const {
    return c < 0x80 && (bits_[c >> 6] >> (c & 63) & 1) != 0;
  }
  bool Meets(const ASCIISet& o) const {
    return (bits_[0] & o.bits_[0]) != 0 || (bits_[1] & o.bits_[1]) != 0;
  }

 private:
  uint64_t bits_[2] = {0, 0};
};

// The ASCII bytes that the folded form of a character beginning with the
// byte lead may hold: "k" for 0xE2 (U+212A KELVIN SIGN folds to "k"), "s"
// among others for 0xC3 ("ß" folds to "ss"). Empty for an ASCII byte and
// for bytes that begin no character.
ASCIISet ASCIIInFoldsAfter(unsigned char lead);

// The ASCII bytes of the folded form of the character at the start of s,
// which begins with a byte of 0x80 or above; its length in bytes in *len
// (1 for a byte that is not UTF-8, which folds to itself).
ASCIISet ASCIIInFold(std::string_view s, size_t* len);

// The offset in the original text of a folded offset. An offset inside a
// changed character's folded form maps to that character's start, or to its
// end with roundUp, so that a hit maps to whole characters.
size_t OriginalOffset(const std::vector<Shift>& shifts, size_t folded,
                      bool roundUp);

}  // namespace scribbet::files
