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

// The offset in the original text of a folded offset. An offset inside a
// changed character's folded form maps to that character's start, or to its
// end with roundUp, so that a hit maps to whole characters.
size_t OriginalOffset(const std::vector<Shift>& shifts, size_t folded,
                      bool roundUp);

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are
// not one (overlong forms, surrogates and values past U+10FFFF are not).
size_t UTF8Length(std::string_view s, size_t i);

bool ValidUTF8(std::string_view s);

}  // namespace scribbet::files
