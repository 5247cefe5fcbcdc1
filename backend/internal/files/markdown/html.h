#pragma once

// The HTML that Markdown text may hold: the starts and ends of HTML blocks,
// inline tags, comments and the like, and autolinks ("<https://…>"), by
// CommonMark's grammar. Every scan looks at the text from a position and
// reports how far what it found reaches.

#include <cstddef>
#include <string>
#include <string_view>

namespace scribbet::markdown {

// Finds bytes and short texts in one text. It remembers, for each thing it
// looks for, where the last search began and what it found, so that a
// search from anywhere between the two answers at once: searches that move
// forward (as every scan of one text does) cost the text's length in all,
// however often they fail.
class Finder {
 public:
  explicit Finder(std::string_view text) : text_(text) {}
  Finder(const Finder&) = delete;
  Finder& operator=(const Finder&) = delete;

  // The first c at or after from, or npos.
  size_t Find(char c, size_t from);
  // The first of the closing texts "-->", "?>", "]]>" and "--" (which) at
  // or after from, or npos.
  enum class Closing { kComment, kInstruction, kCdata, kDashes, kCount };
  size_t Find(Closing which, size_t from);
  // The first c at or after from that no backslash escapes (an odd run of
  // backslashes stands before it), for c one of the quotes and
  // parentheses that close titles. The byte before from must be no
  // backslash.
  size_t FindUnescaped(char c, size_t from);

  std::string_view Text() const { return text_; }

 private:
  struct Memo {
    size_t from = std::string_view::npos;
    size_t at = std::string_view::npos;
  };
  size_t remembered(Memo& m, size_t from) const;

  std::string_view text_;
  Memo bytes_[256];
  Memo closings_[static_cast<int>(Closing::kCount)];
  Memo unescaped_[4];  // '"', '\'', '(', ')'

};

// The kind (1 to 7) of HTML block that a line beginning with "<" at pos
// opens, or 0. Kind 7 (any other complete tag alone on its line) only when
// allowed: it cannot interrupt a paragraph.
int HtmlBlockStart(std::string_view line, size_t pos, bool allowKind7);

// Whether the line, from pos, ends an HTML block of the given kind (1 to 5;
// the others end at a blank line).
bool HtmlBlockEnds(int kind, std::string_view line, size_t pos);

// The length of the inline HTML (a tag, comment, processing instruction,
// declaration or CDATA section) at text[pos] == '<', or 0.
size_t ScanInlineHtml(Finder& text, size_t pos);

// The length of the autolink at text[pos] == '<' ("<scheme:…>" or
// "<user@host>"), or 0; its destination in *destination (mailto: added to
// an address).
size_t ScanAutolink(std::string_view text, size_t pos,
                    std::string* destination);

}  // namespace scribbet::markdown
