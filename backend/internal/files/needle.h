#pragma once

// A search text made ready for documents as they are read: its folded form,
// and whether a document may be searched as written, without folding it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "backend/internal/files/find.h"
#include "backend/internal/files/fold.h"

namespace scribbet::files {

class Needle {
 public:
  explicit Needle(std::string_view query);

  // The folded query, which folded text is searched for (FindFolded).
  const std::string& Folded() const { return folded_; }
  // The next hit in folded text.
  size_t FindFolded(std::string_view folded, size_t from) const {
    return inFolded_.Find(folded, from);
  }

  // Whether FindUnfolded in text finds exactly what FindFolded finds in the
  // folded text, at the offsets the hits have in text: the folded needle is
  // ASCII and text holds no character that folds to any of its bytes
  // without being one of them (U+212A KELVIN SIGN for "k", "ß" for "s", "ﬁ"
  // for "i"). Then only A-Z fold into the needle, one byte for one.
  bool Unfolded(std::string_view text) const;
  // The next hit in text as written; only where Unfolded(text).
  size_t FindUnfolded(std::string_view text, size_t from) const {
    return unfolded_.Find(text, from);
  }
  // Whether text surely does not hold the query, told in one pass over it:
  // for a query of ASCII, no offset of text may begin a hit as written and
  // no character of it may fold into the query; for one beyond ASCII, the
  // same of its ASCII part (as Absent). False says nothing.
  bool Missing(std::string_view text) const;
  // As Missing, counting on the way the line feeds of text[0, countTo) into
  // *lineFeeds, whatever the answer.
  bool Missing(std::string_view text, size_t countTo, size_t* lineFeeds) const;
  // Whether text surely does not hold the query, told without folding it:
  // for a query beyond ASCII, its longest run of ASCII (three bytes at
  // least) is looked for as written, where no character of text folds into
  // it. False says nothing: text must be folded and searched.
  bool Absent(std::string_view text) const;

 private:
  std::string folded_;
  bool ascii_ = true;
  BytesNeedle inFolded_;
  ASCIINeedle unfolded_;
  ASCIISet bytes_;  // of the folded needle
  // The lead bytes of characters that may fold into bytes_, or none with
  // suspectAll_: more than FindHighByte takes.
  std::string leads_;
  bool suspectAll_ = false;
  // The ASCII part Absent looks for; nullptr for an ASCII query or one
  // without such a part.
  std::unique_ptr<const Needle> part_;
};

}  // namespace scribbet::files
