#pragma once

// The block structure of Markdown text (CommonMark with GitHub's tables
// and footnote definitions): which of its lines are code, HTML or other
// blocks whose text is no Markdown, and the text of the blocks that hold
// inlines (paragraphs, headings, table cells), with the reference
// definitions read from the starts of paragraphs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace scribbet::markdown {

// Where a part of a block's text lies in the document.
struct Origin {
  uint32_t at = 0;      // offset of the part in Blocks::text
  uint32_t source = 0;  // offset of that byte in the document
  uint32_t line = 0;    // its line, from 1
  uint32_t lineStart = 0, lineEnd = 0;  // the line's bytes in the document
};

// A block whose text holds inlines: lines apart by line feeds. Where the
// document holds them so (a paragraph outside block quotes, in a document
// without carriage returns), the text is the document's own bytes, else a
// copy in Blocks::text, one leaf's after the other's, with an origin for
// each of its lines.
struct Leaf {
  enum class Kind : uint8_t { kParagraph, kHeading, kCell };
  Kind kind = Kind::kParagraph;
  uint8_t level = 0;     // of a heading, 1 to 6
  bool mayLink = false;  // its text holds "[", "<" or "#"
  bool inDocument = false;  // begin and end are offsets in the document
  uint32_t begin = 0, end = 0;
  uint32_t line = 0;  // in the document: the line of begin
  uint32_t firstOrigin = 0, origins = 0;  // copied: one for each line, by at
};

// A link reference definition: "[label]: destination "title"".
struct Definition {
  std::string label;        // as written
  std::string destination;  // escapes and character references read
  Origin origin;            // where its "[" lies
  uint32_t end = 0;         // where it ends in the document
  bool used = false;        // a link refers to it
};

// The definitions by their normalised labels (the first of a label wins).
class Definitions {
 public:
  // Adds a definition unless its label is taken; false then.
  bool Add(std::string_view label, Definition d);
  // The definition of a label as written, or nullptr.
  Definition* Find(std::string_view label);
  std::vector<Definition>& All() { return all_; }
  void Clear() {
    byLabel_.clear();
    all_.clear();
  }

 private:
  std::unordered_map<std::string, size_t> byLabel_;
  std::vector<Definition> all_;
};

// The label of a link as definitions are matched by: Unicode case folded,
// white space runs made one space, trimmed. Empty when the label is longer
// than labels may be (999 characters) or has nothing but white space.
std::string NormalizeLabel(std::string_view label);

struct Blocks {
  std::string_view document;
  std::vector<Leaf> leaves;  // in the order of the document
  std::string text;          // of the leaves copied
  std::vector<Origin> origins;
  Definitions definitions;
  // The normalised labels of footnote definitions ("[^label]: …").
  std::unordered_map<std::string, bool> footnotes;

  std::string_view TextOf(const Leaf& leaf) const {
    return (leaf.inDocument ? document : std::string_view(text))
        .substr(leaf.begin, leaf.end - leaf.begin);
  }
  // The origin of the part of leaf's text that holds at (an offset where
  // its text lies, begin to end). Cheapest asked in order.
  Origin OriginOf(const Leaf& leaf, size_t at) const;
  // Empty again, keeping the buffers.
  void Clear();
  // Gives back the buffers that hold more than keep bytes.
  void Trim(size_t keep);

 private:
  // Where the last question about a leaf in the document stopped counting
  // lines.
  mutable const Leaf* counted_ = nullptr;
  mutable size_t countedAt_ = 0;
  mutable uint32_t countedLine_ = 0;
  mutable size_t countedLineStart_ = 0, countedLineEnd_ = 0;
};

// The blocks of doc from the byte from on, whose first line is line number
// firstLine. Leaves that can hold no link, tag or heading text are left
// out: a paragraph or cell holding none of "[", "<" and "#".
Blocks ReadBlocks(std::string_view doc, size_t from, uint32_t firstLine);
// The same into out, whose buffers are used again.
void ReadBlocks(std::string_view doc, size_t from, uint32_t firstLine, Blocks* out);

// Reads a link reference definition at the start of text, a paragraph's
// from offset at: its length (0: none there), its label (as written) and
// destination.
size_t ReadDefinition(std::string_view text, size_t at, std::string* label,
                      std::string* destination);

}  // namespace scribbet::markdown
