#include "backend/internal/files/markdown/blocks.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "backend/internal/files/markdown/html.h"
#include "backend/internal/files/markdown/link_syntax.h"

namespace scribbet::markdown {

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr int kTabStop = 4;
constexpr int kCodeIndent = 4;
// Containers nested deeper than this open no more list items or footnote
// definitions: such nesting would cost each line its depth.
constexpr size_t kMaxDepth = 100;
// Open blocks whose room is kept from one document to the next.
constexpr size_t kKeptOpen = 128;

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// The end of the line that begins at p (its line feed, or end), and in
// *mayLink whether it holds a byte that a link or tag begins with: 32 bytes
// at a time where the processor can, else 16.
#if defined(__x86_64__)
__attribute__((target("avx2"))) const char* LineEndAVX2(const char* p,
                                                        const char* end,
                                                        bool* mayLink) {
  bool found = false;
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i bracket = _mm256_set1_epi8('[');
  const __m256i angle = _mm256_set1_epi8('<');
  const __m256i hash = _mm256_set1_epi8('#');
  while (end - p >= 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const unsigned ends =
        static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf)));
    const unsigned links = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, bracket),
                                        _mm256_cmpeq_epi8(v, angle)),
                        _mm256_cmpeq_epi8(v, hash))));
    if (ends != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(ends));
      *mayLink = found || (links & ((at == 31 ? 0x7fffffffu : (1u << at) - 1))) != 0;
      return p + at;
    }
    found = found || links != 0;
    p += 32;
  }
  for (; p < end && *p != '\n'; ++p)
    found = found || *p == '[' || *p == '<' || *p == '#';
  *mayLink = found;
  return p;
}
#endif

const char* LineEndSSE2(const char* p, const char* end, bool* mayLink) {
  bool found = false;
#ifdef __SSE2__
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i bracket = _mm_set1_epi8('[');
  const __m128i angle = _mm_set1_epi8('<');
  const __m128i hash = _mm_set1_epi8('#');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned ends =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
    const unsigned links = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, bracket),
                                  _mm_cmpeq_epi8(v, angle)),
                     _mm_cmpeq_epi8(v, hash))));
    if (ends != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(ends));
      *mayLink = found || (links & ((1u << at) - 1)) != 0;
      return p + at;
    }
    found = found || links != 0;
    p += 16;
  }
#endif
  for (; p < end && *p != '\n'; ++p)
    found = found || *p == '[' || *p == '<' || *p == '#';
  *mayLink = found;
  return p;
}

using LineEndFn = const char* (*)(const char*, const char*, bool*);

// The widest LineEnd this processor runs.
LineEndFn LineEndFor() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return LineEndAVX2;
#endif
  return LineEndSSE2;
}

// Whether s holds a byte that a link or tag begins with: "[", "<" or "#".
bool MayLink(std::string_view s) {
  return std::memchr(s.data(), '[', s.size()) != nullptr ||
         std::memchr(s.data(), '#', s.size()) != nullptr ||
         std::memchr(s.data(), '<', s.size()) != nullptr;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         static_cast<unsigned char>(c) >= 0x80;
}

enum class Kind : uint8_t {
  kDocument,
  kQuote,
  kList,
  kItem,
  kFootnote,
  kParagraph,
  kHeading,
  kBreak,
  kCode,
  kHtml,
  kTable,
};

struct ListData {
  bool ordered = false;
  char bullet = 0;     // "-", "+" or "*" of a bullet list
  char delimiter = 0;  // "." or ")" of an ordered one
  int markerOffset = 0;
  int padding = 0;
};

// A block that is still open: the chain of them runs from the document to
// the deepest, each the last child of the one before.
struct Open {
  Kind kind = Kind::kDocument;
  ListData list;
  bool hasChild = false;  // of an item: it holds a block
  uint32_t startLine = 0;
  bool fenced = false;
  char fenceChar = 0;
  int fenceLength = 0;
  int fenceOffset = 0;
  int htmlKind = 0;
  bool setext = false;
  bool tableTried = false;  // of a paragraph: its last line made no header
  int columns = 0;          // of a table
  Leaf leaf;                // of a paragraph or heading
};

bool CanContain(Kind parent, Kind child) {
  switch (parent) {
    case Kind::kDocument:
    case Kind::kQuote:
    case Kind::kItem:
    case Kind::kFootnote:
      return child != Kind::kItem;
    case Kind::kList:
      return child == Kind::kItem;
    default:
      return false;
  }
}

bool AcceptsLines(Kind k) {
  return k == Kind::kParagraph || k == Kind::kHeading || k == Kind::kCode;
}

// Where the cells of a table row lie in line: [start, end) of each, as
// written (to be trimmed and have escaped pipes read). The row is an
// optional "|", cells apart by "|" that no backslash escapes, and an
// optional last "|"; spaces after a "|" belong to it.
void SplitRow(std::string_view line, std::vector<std::pair<size_t, size_t>>* cells) {
  cells->clear();
  size_t i = 0;
  const auto pipeEnd = [&](size_t at) {
    if (at >= line.size() || line[at] != '|') return at;
    ++at;
    while (at < line.size() &&
           (line[at] == ' ' || line[at] == '\t' || line[at] == '\v' ||
            line[at] == '\f'))
      ++at;
    return at;
  };
  i = pipeEnd(0);
  while (i < line.size()) {
    size_t j = i;
    while (j < line.size() && line[j] != '|') {
      j += line[j] == '\\' && j + 1 < line.size() && line[j + 1] == '|' ? 2 : 1;
    }
    const size_t next = pipeEnd(j);
    if (j == i && next == j) break;
    cells->emplace_back(i, j);
    i = next;
  }
}

// Whether line (from its first non-space) is a table's delimiter row: cells
// of "-" with an optional ":" on either side, apart by "|".
bool IsDelimiterRow(std::string_view line, size_t* columns) {
  size_t i = 0;
  const auto spaces = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' ||
                               line[i] == '\v' || line[i] == '\f'))
      ++i;
  };
  bool leadingPipe = false;
  if (i < line.size() && line[i] == '|') {
    ++i;
    leadingPipe = true;
  }
  size_t count = 0;
  for (;;) {
    const size_t cellStart = i;
    spaces();
    if (i < line.size() && line[i] == ':') ++i;
    const size_t dashes = i;
    while (i < line.size() && line[i] == '-') ++i;
    if (i == dashes) {
      // Only a last "|" may stand without a cell after it.
      i = cellStart;
      spaces();
      if (i == line.size() && count > 0 && (cellStart > 0 || leadingPipe) &&
          line[cellStart - 1] == '|')
        break;
      return false;
    }
    if (i < line.size() && line[i] == ':') ++i;
    spaces();
    ++count;
    if (i == line.size()) break;
    if (line[i] != '|') return false;
    ++i;
    spaces();
    if (i == line.size()) break;
  }
  *columns = count;
  return count > 0;
}

class Parser {
 public:
  // open: the stack of open blocks, its buffer used again.
  Parser(std::string_view doc, Blocks* out, std::vector<Open>& open)
      : doc_(doc), out_(out), open_(open) {
    open_.clear();
    open_.emplace_back();
  }

  void Line(std::string_view in, uint32_t number, uint32_t start, bool mayLink) {
    in_ = in;
    mayLink_ = mayLink;
    number_ = number;
    lineStart_ = start;
    offset_ = column_ = 0;
    firstNonspace_ = firstNonspaceColumn_ = 0;
    indent_ = 0;
    blank_ = false;
    partialTab_ = false;
    thematicKill_ = 0;

    bool allMatched = true;
    size_t matched = 0;
    for (size_t i = 1; i < open_.size(); ++i) {
      findFirstNonspace();
      bool ok = true;
      bool lineDone = false;
      switch (open_[i].kind) {
        case Kind::kQuote:
          ok = quotePrefix();
          break;
        case Kind::kItem:
          ok = itemPrefix(open_[i]);
          break;
        case Kind::kFootnote:
          if (indent_ >= kCodeIndent) {
            advance(kCodeIndent, true);
          } else {
            ok = in_.empty();
          }
          break;
        case Kind::kCode:
          ok = codePrefix(i, &lineDone);
          break;
        case Kind::kHeading:
          ok = false;
          break;
        case Kind::kHtml:
          ok = open_[i].htmlKind <= 5 || !blank_;
          break;
        case Kind::kParagraph:
          ok = !blank_;
          break;
        case Kind::kTable:
          ok = !blank_ && rowCells(in_.substr(firstNonspace_)) > 0;
          break;
        default:
          break;
      }
      if (lineDone) return;  // a closing fence
      if (!ok) {
        allMatched = false;
        break;
      }
      matched = i;
    }

    size_t container = matched;
    openNewBlocks(&container, allMatched);
    addText(container, matched);
  }

  void Finish() {
    while (open_.size() > 1) close();
  }

 private:
  // Column arithmetic of CommonMark: a tab moves to the next multiple of
  // 4, and may be consumed in part.
  void findFirstNonspace() {
    int charsToTab = kTabStop - (column_ % kTabStop);
    if (firstNonspace_ <= offset_) {
      firstNonspace_ = offset_;
      firstNonspaceColumn_ = column_;
      while (firstNonspace_ < in_.size()) {
        const char c = in_[firstNonspace_];
        if (c == ' ') {
          ++firstNonspace_;
          ++firstNonspaceColumn_;
          if (--charsToTab == 0) charsToTab = kTabStop;
        } else if (c == '\t') {
          ++firstNonspace_;
          firstNonspaceColumn_ += charsToTab;
          charsToTab = kTabStop;
        } else {
          break;
        }
      }
    }
    indent_ = firstNonspaceColumn_ - column_;
    blank_ = firstNonspace_ >= in_.size();
  }

  void advance(int count, bool columns) {
    while (count > 0 && offset_ < in_.size()) {
      if (in_[offset_] == '\t') {
        const int charsToTab = kTabStop - (column_ % kTabStop);
        if (columns) {
          partialTab_ = charsToTab > count;
          const int step = std::min(count, charsToTab);
          column_ += step;
          offset_ += partialTab_ ? 0 : 1;
          count -= step;
        } else {
          partialTab_ = false;
          column_ += charsToTab;
          ++offset_;
          --count;
        }
      } else {
        partialTab_ = false;
        ++offset_;
        ++column_;
        --count;
      }
    }
  }

  char peek(size_t at) const { return at < in_.size() ? in_[at] : '\n'; }

  bool quotePrefix() {
    if (indent_ > 3 || peek(firstNonspace_) != '>') return false;
    advance(indent_ + 1, true);
    if (IsSpaceOrTab(peek(offset_))) advance(1, true);
    return true;
  }

  bool itemPrefix(const Open& item) {
    if (indent_ >= item.list.markerOffset + item.list.padding) {
      advance(item.list.markerOffset + item.list.padding, true);
      return true;
    }
    if (blank_ && item.hasChild) {
      advance(static_cast<int>(firstNonspace_ - offset_), false);
      return true;
    }
    return false;
  }

  bool codePrefix(size_t index, bool* lineDone) {
    Open& code = open_[index];
    if (!code.fenced) {
      if (indent_ >= kCodeIndent) {
        advance(kCodeIndent, true);
        return true;
      }
      if (blank_) {
        advance(static_cast<int>(firstNonspace_ - offset_), false);
        return true;
      }
      return false;
    }
    if (indent_ <= 3 && peek(firstNonspace_) == code.fenceChar &&
        closingFence(firstNonspace_, code.fenceChar) >= code.fenceLength) {
      // The fence closes the block, and the line with it.
      closeBeyond(index - 1);
      *lineDone = true;
      return true;
    }
    for (int i = code.fenceOffset; i > 0 && IsSpaceOrTab(peek(offset_)); --i)
      advance(1, true);
    return true;
  }

  // The length of the fence run of c at pos when only blanks follow it.
  int closingFence(size_t pos, char c) const {
    size_t i = pos;
    while (i < in_.size() && in_[i] == c) ++i;
    const size_t run = i - pos;
    if (run < 3) return 0;
    while (i < in_.size() && IsSpaceOrTab(in_[i])) ++i;
    return i == in_.size() ? static_cast<int>(run) : 0;
  }

  // The length of the opening fence at pos (3 or more "`" with no "`" in
  // the info string after them, or 3 or more "~"), or 0.
  int openingFence(size_t pos) const {
    const char c = peek(pos);
    if (c != '`' && c != '~') return 0;
    size_t i = pos;
    while (i < in_.size() && in_[i] == c) ++i;
    const size_t run = i - pos;
    if (run < 3) return 0;
    if (c == '`' && in_.find('`', i) != npos) return 0;
    return static_cast<int>(run);
  }

  // The length of the ATX heading's opening at pos ("#" to "######" and a
  // blank or the line's end), or 0.
  size_t atxStart(size_t pos, int* level) const {
    size_t i = pos;
    while (i < in_.size() && in_[i] == '#' && i - pos < 7) ++i;
    const size_t hashes = i - pos;
    if (hashes == 0 || hashes > 6) return 0;
    if (i < in_.size() && !IsSpaceOrTab(in_[i])) return 0;
    while (i < in_.size() && IsSpaceOrTab(in_[i])) ++i;
    *level = static_cast<int>(hashes);
    return i - pos;
  }

  // 1 or 2 for a setext heading's underline at pos, or 0.
  int setextLine(size_t pos) const {
    const char c = peek(pos);
    if (c != '=' && c != '-') return 0;
    size_t i = pos;
    while (i < in_.size() && in_[i] == c) ++i;
    while (i < in_.size() && IsSpaceOrTab(in_[i])) ++i;
    if (i != in_.size()) return 0;
    return c == '=' ? 1 : 2;
  }

  bool thematicBreak(size_t pos) {
    const char c = peek(pos);
    if (c != '*' && c != '_' && c != '-') {
      thematicKill_ = pos;
      return false;
    }
    int count = 0;
    size_t i = pos;
    for (; i < in_.size(); ++i) {
      if (in_[i] == c) {
        ++count;
      } else if (!IsSpaceOrTab(in_[i])) {
        break;
      }
    }
    if (count >= 3 && i == in_.size()) return true;
    thematicKill_ = i;
    return false;
  }

  static bool IsThematicBreak(std::string_view s, size_t pos) {
    const char c = pos < s.size() ? s[pos] : '\n';
    if (c != '*' && c != '_' && c != '-') return false;
    int count = 0;
    for (size_t i = pos; i < s.size(); ++i) {
      if (s[i] == c) {
        ++count;
      } else if (!IsSpaceOrTab(s[i])) {
        return false;
      }
    }
    return count >= 3;
  }

  // The length of the list marker at pos, with what it says in *data, or
  // 0. One that interrupts a paragraph must have text after it, and an
  // ordered one must start at 1.
  size_t listMarker(size_t pos, bool interruptsParagraph, ListData* data) const {
    const char c = peek(pos);
    size_t i = pos;
    const auto contentFollows = [&](size_t at) {
      while (at < in_.size() && IsSpaceOrTab(in_[at])) ++at;
      return at < in_.size();
    };
    if (c == '*' || c == '-' || c == '+') {
      if (IsThematicBreak(in_, pos)) return 0;
      ++i;
      if (i < in_.size() && !IsAsciiSpace(in_[i])) return 0;
      if (interruptsParagraph && !contentFollows(i)) return 0;
      *data = ListData{false, c, 0, 0, 0};
      return i - pos;
    }
    if (!IsDigit(c)) return 0;
    int start = 0, digits = 0;
    do {
      start = start * 10 + (in_[i] - '0');
      ++i;
      ++digits;
    } while (digits < 9 && i < in_.size() && IsDigit(in_[i]));
    if (interruptsParagraph && start != 1) return 0;
    const char d = peek(i);
    if (d != '.' && d != ')') return 0;
    ++i;
    if (i < in_.size() && !IsAsciiSpace(in_[i])) return 0;
    if (interruptsParagraph && !contentFollows(i)) return 0;
    *data = ListData{true, 0, d, 0, 0};
    return i - pos;
  }

  // The length of a footnote definition's start at pos ("[^label]:" and
  // blanks), its label in *label, or 0.
  size_t footnoteStart(size_t pos, std::string_view* label) const {
    if (!in_.substr(pos).starts_with("[^")) return 0;
    size_t i = pos + 2;
    while (i < in_.size() && in_[i] != ']' && in_[i] != ' ' && in_[i] != '\t' &&
           in_[i] != '\0')
      ++i;
    if (i == pos + 2 || i + 1 >= in_.size() || in_[i] != ']' ||
        in_[i + 1] != ':')
      return 0;
    *label = in_.substr(pos + 2, i - pos - 2);
    i += 2;
    while (i < in_.size() && IsSpaceOrTab(in_[i])) ++i;
    return i - pos;
  }

  // Closes the deepest open block.
  void close() {
    Open& b = open_.back();
    switch (b.kind) {
      case Kind::kParagraph:
        finishParagraph(b);
        break;
      case Kind::kHeading:
        finishHeading(b);
        break;
      default:
        break;
    }
    open_.pop_back();
  }

  void closeBeyond(size_t index) {
    while (open_.size() > index + 1) close();
  }

  // Adds a block of kind as the last child of open_[parent], closing what
  // lies beyond it and each block up from it that cannot hold one; its
  // index.
  size_t addChild(size_t parent, Kind kind) {
    closeBeyond(parent);
    while (!CanContain(open_[parent].kind, kind)) {
      close();
      --parent;
    }
    open_[parent].hasChild = true;
    Open& b = open_.emplace_back();
    b.kind = kind;
    b.startLine = number_;
    // A leaf's text goes after the texts before it: one is open at a time.
    b.leaf.begin = b.leaf.end = static_cast<uint32_t>(out_->text.size());
    b.leaf.firstOrigin = static_cast<uint32_t>(out_->origins.size());
    return open_.size() - 1;
  }

  void openNewBlocks(size_t* container, bool allMatched) {
    bool maybeLazy = open_.back().kind == Kind::kParagraph;
    size_t depth = 0;
    for (;;) {
      const Kind kind = open_[*container].kind;
      if (kind == Kind::kCode || kind == Kind::kHtml) break;
      ++depth;
      findFirstNonspace();
      // No block begins with a blank line.
      if (blank_) break;
      const bool indented = indent_ >= kCodeIndent;
      const char c = peek(firstNonspace_);
      // No block begins with a letter (but a table's row), nor with an
      // indented line in a paragraph.
      if ((!indented && IsLetter(c) && kind != Kind::kTable) ||
          (indented && kind == Kind::kParagraph))
        break;
      int level = 0;
      size_t matched = 0;
      ListData data;
      std::string_view label;
      size_t columns = 0;
      if (!indented && c == '>') {
        advance(static_cast<int>(firstNonspace_ + 1 - offset_), false);
        if (IsSpaceOrTab(peek(offset_))) advance(1, true);
        *container = addChild(*container, Kind::kQuote);
      } else if (!indented && c == '#' &&
                 (matched = atxStart(firstNonspace_, &level))) {
        advance(static_cast<int>(firstNonspace_ + matched - offset_), false);
        *container = addChild(*container, Kind::kHeading);
        Open& h = open_[*container];
        h.leaf.kind = Leaf::Kind::kHeading;
        h.leaf.level = static_cast<uint8_t>(level);
      } else if (!indented && (c == '`' || c == '~') &&
                 (matched = openingFence(firstNonspace_))) {
        *container = addChild(*container, Kind::kCode);
        Open& code = open_[*container];
        code.fenced = true;
        code.fenceChar = c;
        code.fenceLength = static_cast<int>(matched);
        code.fenceOffset = static_cast<int>(firstNonspace_ - offset_);
        advance(static_cast<int>(firstNonspace_ + matched - offset_), false);
      } else if (!indented && c == '<' &&
                 (level = HtmlBlockStart(in_, firstNonspace_,
                                         kind != Kind::kParagraph))) {
        *container = addChild(*container, Kind::kHtml);
        open_[*container].htmlKind = level;
      } else if (!indented && kind == Kind::kParagraph &&
                 (level = setextLine(firstNonspace_))) {
        Open& p = open_[*container];
        if (readDefinitions(p.leaf)) {
          p.kind = Kind::kHeading;
          p.setext = true;
          p.leaf.kind = Leaf::Kind::kHeading;
          p.leaf.level = static_cast<uint8_t>(level);
          advance(static_cast<int>(in_.size() - offset_), false);
        }
      } else if (!indented && !(kind == Kind::kParagraph && !allMatched) &&
                 thematicKill_ <= firstNonspace_ &&
                 thematicBreak(firstNonspace_)) {
        *container = addChild(*container, Kind::kBreak);
        advance(static_cast<int>(in_.size() - offset_), false);
      } else if (!indented && depth < kMaxDepth && c == '[' &&
                 (matched = footnoteStart(firstNonspace_, &label))) {
        out_->footnotes.emplace(NormalizeLabel(label), true);
        advance(static_cast<int>(firstNonspace_ + matched - offset_), false);
        *container = addChild(*container, Kind::kFootnote);
      } else if ((!indented || kind == Kind::kList) && indent_ < 4 &&
                 depth < kMaxDepth &&
                 (matched = listMarker(firstNonspace_,
                                       kind == Kind::kParagraph, &data))) {
        advance(static_cast<int>(firstNonspace_ + matched - offset_), false);
        const bool savedTab = partialTab_;
        const size_t savedOffset = offset_;
        const int savedColumn = column_;
        while (column_ - savedColumn <= 5 && IsSpaceOrTab(peek(offset_)))
          advance(1, true);
        const int spaces = column_ - savedColumn;
        if (spaces >= 5 || spaces < 1 || offset_ >= in_.size()) {
          data.padding = static_cast<int>(matched) + 1;
          offset_ = savedOffset;
          column_ = savedColumn;
          partialTab_ = savedTab;
          if (spaces > 0) advance(1, true);
        } else {
          data.padding = static_cast<int>(matched) + spaces;
        }
        data.markerOffset = indent_;
        const Open& here = open_[*container];
        const bool sameList =
            here.kind == Kind::kList && here.list.ordered == data.ordered &&
            here.list.bullet == data.bullet &&
            here.list.delimiter == data.delimiter;
        if (!sameList) {
          *container = addChild(*container, Kind::kList);
          open_[*container].list = data;
        }
        *container = addChild(*container, Kind::kItem);
        open_[*container].list = data;
      } else if (indented && !maybeLazy && !blank_) {
        advance(kCodeIndent, true);
        *container = addChild(*container, Kind::kCode);
      } else if (!indented && kind == Kind::kParagraph &&
                 !open_[*container].tableTried &&
                 IsDelimiterRow(in_.substr(firstNonspace_), &columns)) {
        if (!openTable(*container, columns)) break;
        advance(static_cast<int>(in_.size() - offset_), false);
      } else if (!indented && kind == Kind::kTable && !blank_) {
        addRow(open_[*container], in_.substr(firstNonspace_), firstNonspace_);
        advance(static_cast<int>(in_.size() - offset_), false);
        break;
      } else {
        break;
      }
      if (AcceptsLines(open_[*container].kind)) break;
      maybeLazy = false;
    }
  }

  void addText(size_t container, size_t lastMatched) {
    findFirstNonspace();
    Open& tip = open_.back();
    if (open_.size() - 1 != lastMatched && container == lastMatched &&
        !blank_ && tip.kind == Kind::kParagraph) {
      addLine(tip.leaf);  // a lazy continuation line
      return;
    }
    closeBeyond(container);
    Open& b = open_[container];
    switch (b.kind) {
      case Kind::kCode:
        return;
      case Kind::kHtml:
        if (b.htmlKind <= 5 && HtmlBlockEnds(b.htmlKind, in_, firstNonspace_))
          close();
        return;
      default:
        break;
    }
    if (b.kind == Kind::kHeading && !b.setext) {
      // The closing "#"s, after a blank, are no part of the text.
      size_t end = in_.size();
      while (end > 0 && IsSpaceOrTab(in_[end - 1])) --end;
      size_t hashes = end;
      while (hashes > 0 && in_[hashes - 1] == '#') --hashes;
      if (hashes != end && (hashes == 0 || IsSpaceOrTab(in_[hashes - 1]))) {
        end = hashes;
        while (end > 0 && IsSpaceOrTab(in_[end - 1])) --end;
      }
      advance(static_cast<int>(firstNonspace_ - offset_), false);
      in_ = in_.substr(0, std::max(end, offset_));
      headingLine_ = true;
      addLine(b.leaf);
      headingLine_ = false;
      return;
    }
    if (blank_) return;
    if (AcceptsLines(b.kind)) {
      advance(static_cast<int>(firstNonspace_ - offset_), false);
      addLine(b.leaf);
      return;
    }
    const size_t p = addChild(container, Kind::kParagraph);
    advance(static_cast<int>(firstNonspace_ - offset_), false);
    addLine(open_[p].leaf);
  }

  // Adds what is left of the line to leaf, the last one opened: as a part
  // of the document where the line continues it there, else copied.
  void addLine(Leaf& leaf) {
    size_t from = offset_;
    const uint32_t lineEnd = lineStart_ + static_cast<uint32_t>(in_.size());
    // A line feed follows the line in the document (no carriage return).
    const bool lf = lineEnd < doc_.size() && doc_[lineEnd] == '\n';
    if (!partialTab_) {
      if (leaf.origins == 0 && !leaf.inDocument) {
        // The first line.
        leaf.inDocument = true;
        leaf.begin = lineStart_ + static_cast<uint32_t>(std::min(from, in_.size()));
        leaf.end = lf && !headingLine_ ? lineEnd + 1 : lineEnd;
        leaf.line = number_;
        leaf.mayLink = mayLink_;
        return;
      }
      // Another line right after it, with nothing but blanks before what
      // is added (no container's marker).
      if (leaf.inDocument && leaf.end == lineStart_ && doc_[leaf.end - 1] == '\n' &&
          OnlyBlanks(in_.substr(0, std::min(from, in_.size())))) {
        leaf.end = lf ? lineEnd + 1 : lineEnd;
        leaf.mayLink = leaf.mayLink || mayLink_;
        return;
      }
    }
    if (leaf.inDocument) copy(leaf);
    std::string& text = out_->text;
    Origin o;
    o.at = static_cast<uint32_t>(text.size());
    o.line = number_;
    o.lineStart = lineStart_;
    o.lineEnd = lineEnd;
    if (partialTab_) {
      ++from;
      const int charsToTab = kTabStop - (column_ % kTabStop);
      text.append(static_cast<size_t>(charsToTab), ' ');
    }
    o.source = lineStart_ + static_cast<uint32_t>(std::min(from, in_.size()));
    out_->origins.push_back(o);
    ++leaf.origins;
    if (from < in_.size()) text.append(in_.substr(from));
    text += '\n';
    leaf.end = static_cast<uint32_t>(text.size());
    leaf.mayLink = leaf.mayLink || mayLink_;
  }

  static bool OnlyBlanks(std::string_view s) {
    for (char ch : s) {
      if (!IsSpaceOrTab(ch)) return false;
    }
    return true;
  }

  // Makes a leaf that lies in the document a copy in the leaves' text, an
  // origin for each of its lines.
  void copy(Leaf& leaf) {
    const std::string_view part = out_->TextOf(leaf);
    std::string& text = out_->text;
    Leaf copied = leaf;
    copied.inDocument = false;
    copied.begin = static_cast<uint32_t>(text.size());
    copied.firstOrigin = static_cast<uint32_t>(out_->origins.size());
    copied.origins = 0;
    size_t at = 0;
    uint32_t line = leaf.line;
    while (at < part.size()) {
      const size_t lf = part.find('\n', at);
      const size_t lineEnd = lf == npos ? part.size() : lf;
      const uint32_t source = leaf.begin + static_cast<uint32_t>(at);
      Origin o;
      o.at = static_cast<uint32_t>(text.size());
      o.source = source;
      o.line = line++;
      // The line's start in the document: the leaf's first line may begin
      // before the leaf.
      o.lineStart = at == 0 ? LineStartOf(source) : source;
      o.lineEnd = leaf.begin + static_cast<uint32_t>(lineEnd);
      out_->origins.push_back(o);
      ++copied.origins;
      text.append(part.substr(at, lineEnd - at));
      text += '\n';
      at = lineEnd + 1;
    }
    copied.end = static_cast<uint32_t>(text.size());
    leaf = copied;
  }

  uint32_t LineStartOf(uint32_t at) const {
    while (at > 0 && doc_[at - 1] != '\n') --at;
    return at;
  }

  // Reads the link reference definitions at the start of a leaf's text,
  // dropping them from it; whether text is left.
  bool readDefinitions(Leaf& leaf) {
    const std::string_view text = out_->TextOf(leaf);
    size_t at = 0;
    if (!text.empty() && text[0] == '[') {
      std::string label, destination;
      while (at < text.size() && text[at] == '[') {
        const size_t n = ReadDefinition(text, at, &label, &destination);
        if (n == 0) break;
        Definition d;
        d.label = label;
        d.destination = std::move(destination);
        const size_t first = leaf.begin + at, last = leaf.begin + at + n - 1;
        d.origin = out_->OriginOf(leaf, first);
        d.origin.source += static_cast<uint32_t>(first - d.origin.at);
        const Origin o = out_->OriginOf(leaf, last);
        d.end = o.source + static_cast<uint32_t>(last - o.at);
        out_->definitions.Add(label, std::move(d));
        at += n;
      }
    }
    if (at > 0 && leaf.inDocument) {
      for (size_t i = 0; i < at; ++i) leaf.line += text[i] == '\n';
      leaf.begin += static_cast<uint32_t>(at);
      leaf.mayLink = MayLink(out_->TextOf(leaf));
    } else if (at > 0) {
      leaf.begin += static_cast<uint32_t>(at);
      std::vector<Origin>& origins = out_->origins;
      while (leaf.origins > 1 && origins[leaf.firstOrigin + 1].at <= leaf.begin) {
        ++leaf.firstOrigin;
        --leaf.origins;
      }
      Origin& o = origins[leaf.firstOrigin];
      if (o.at < leaf.begin) {
        o.source += leaf.begin - o.at;
        o.at = leaf.begin;
      }
      leaf.mayLink = MayLink(out_->TextOf(leaf));
    }
    for (char ch : out_->TextOf(leaf)) {
      if (!IsAsciiSpace(ch)) return true;
    }
    return false;
  }

  void finishParagraph(Open& p) {
    if (!readDefinitions(p.leaf)) return;
    keep(p.leaf, false);
  }

  void finishHeading(Open& h) {
    h.leaf.kind = Leaf::Kind::kHeading;
    keep(h.leaf, true);
  }

  // Keeps a leaf whose text may hold a link or tag (a heading always);
  // the text of one not kept is given back when it is the last.
  void keep(Leaf& leaf, bool always) {
    if ((always || leaf.mayLink) && (leaf.inDocument || leaf.origins != 0)) {
      out_->leaves.push_back(leaf);
      return;
    }
    if (leaf.inDocument) return;
    if (leaf.end == out_->text.size()) out_->text.resize(leaf.begin);
    if (leaf.firstOrigin + leaf.origins == out_->origins.size())
      out_->origins.resize(leaf.firstOrigin);
  }

  // The cells of a row, or 0 when the line holds none.
  static size_t rowCells(std::string_view line) {
    std::vector<std::pair<size_t, size_t>> cells;
    SplitRow(line, &cells);
    return cells.size();
  }

  // Makes the paragraph at index a table, its last line the header, when
  // that line has the delimiter row's cells; what came before stays a
  // paragraph. False, marking the paragraph, when it does not.
  bool openTable(size_t index, size_t columns) {
    Open& p = open_[index];
    const std::string_view text = out_->TextOf(p.leaf);
    // The last line, without its line feed.
    const size_t end = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
    const size_t lf = end == 0 ? npos : text.rfind('\n', end - 1);
    const size_t start = lf == npos ? 0 : lf + 1;
    const std::string header(text.substr(start, end - start));
    if (rowCells(header) != columns) {
      p.tableTried = true;
      return false;
    }
    const uint32_t headerAt = p.leaf.begin + static_cast<uint32_t>(start);
    Origin headerOrigin = out_->OriginOf(p.leaf, headerAt);
    headerOrigin.source += headerAt - headerOrigin.at;
    // What came before the header is a paragraph of its own.
    Leaf before = p.leaf;
    before.end = headerAt;
    before.origins = 0;
    for (uint32_t i = 0; i < p.leaf.origins; ++i) {
      if (out_->origins[p.leaf.firstOrigin + i].at < headerAt) ++before.origins;
    }
    if (before.inDocument ? before.end > before.begin : before.origins != 0) {
      before.mayLink = MayLink(out_->TextOf(before));
      if (readDefinitions(before)) keep(before, false);
    }
    p.kind = Kind::kTable;
    p.columns = static_cast<int>(columns);
    p.leaf = Leaf();
    addCells(header, headerOrigin, columns);
    return true;
  }

  void addRow(Open& table, std::string_view row, size_t at) {
    Origin o;
    o.line = number_;
    o.lineStart = lineStart_;
    o.lineEnd = lineStart_ + static_cast<uint32_t>(in_.size());
    o.source = lineStart_ + static_cast<uint32_t>(at);
    addCells(row, o, static_cast<size_t>(table.columns));
  }

  // Keeps the cells of a row (at most columns of them) as leaves.
  void addCells(std::string_view row, Origin origin, size_t columns) {
    std::vector<std::pair<size_t, size_t>> cells;
    SplitRow(row, &cells);
    if (cells.size() > columns) cells.resize(columns);
    for (auto [from, to] : cells) {
      std::string_view cell = row.substr(from, to - from);
      size_t lead = 0;
      while (lead < cell.size() && IsAsciiSpace(cell[lead])) ++lead;
      cell.remove_prefix(lead);
      while (!cell.empty() && IsAsciiSpace(cell.back())) cell.remove_suffix(1);
      if (!MayLink(cell)) continue;
      Leaf leaf;
      leaf.kind = Leaf::Kind::kCell;
      leaf.mayLink = true;
      std::string& text = out_->text;
      leaf.begin = static_cast<uint32_t>(text.size());
      leaf.firstOrigin = static_cast<uint32_t>(out_->origins.size());
      Origin o = origin;
      o.at = leaf.begin;
      o.source += static_cast<uint32_t>(from + lead);
      out_->origins.push_back(o);
      for (size_t i = 0; i < cell.size(); ++i) {
        if (cell[i] == '\\' && i + 1 < cell.size() && cell[i + 1] == '|') {
          // The "|" is read without its backslash: what follows lies one
          // byte further on in the line than in the copy.
          Origin after = origin;
          after.at = static_cast<uint32_t>(text.size());
          after.source += static_cast<uint32_t>(from + lead + i + 1);
          out_->origins.push_back(after);
          continue;
        }
        text += cell[i];
      }
      text += '\n';
      leaf.end = static_cast<uint32_t>(text.size());
      leaf.origins = static_cast<uint32_t>(out_->origins.size()) - leaf.firstOrigin;
      out_->leaves.push_back(leaf);
    }
  }

  std::string_view doc_;
  Blocks* out_;
  std::vector<Open>& open_;

  std::string_view in_;
  bool mayLink_ = false;  // the line holds "[", "<" or "#"
  bool headingLine_ = false;  // in_ is an ATX heading's text, cut
  uint32_t number_ = 0;
  uint32_t lineStart_ = 0;
  size_t offset_ = 0;
  int column_ = 0;
  size_t firstNonspace_ = 0;
  int firstNonspaceColumn_ = 0;
  int indent_ = 0;
  bool blank_ = false;
  bool partialTab_ = false;
  size_t thematicKill_ = 0;
};

}  // namespace

Origin Blocks::OriginOf(const Leaf& leaf, size_t at) const {
  if (!leaf.inDocument) {
    const auto first = origins.begin() + leaf.firstOrigin;
    const auto last = first + leaf.origins;
    auto it = std::upper_bound(first, last, at, [](size_t a, const Origin& o) {
      return a < o.at;
    });
    return it == first ? *first : *(it - 1);
  }
  // Lines counted on from where the last question stopped, when that lies
  // between the leaf's start and at; else from the leaf's start.
  const char* p = document.data();
  bool newLine = false;
  if (!(countedAt_ >= leaf.begin && countedAt_ <= at) || counted_ == nullptr) {
    counted_ = &leaf;
    countedAt_ = leaf.begin;
    countedLine_ = leaf.line;
    const void* lf = leaf.begin == 0 ? nullptr : ::memrchr(p, '\n', leaf.begin);
    countedLineStart_ = lf ? static_cast<size_t>(static_cast<const char*>(lf) - p + 1) : 0;
    newLine = true;
  }
  for (const char* q = p + countedAt_;
       (q = static_cast<const char*>(std::memchr(q, '\n', p + at - q)));
       ++q) {
    ++countedLine_;
    countedLineStart_ = static_cast<size_t>(q - p + 1);
    newLine = true;
  }
  countedAt_ = at;
  if (newLine || countedLineEnd_ < at) {
    const void* lf = std::memchr(p + at, '\n', document.size() - at);
    countedLineEnd_ = lf ? static_cast<size_t>(static_cast<const char*>(lf) - p)
                         : document.size();
  }
  Origin o;
  o.at = static_cast<uint32_t>(at);
  o.source = static_cast<uint32_t>(at);
  o.line = countedLine_;
  o.lineStart = static_cast<uint32_t>(countedLineStart_);
  size_t end = countedLineEnd_;
  if (end > countedLineStart_ && p[end - 1] == '\r') --end;
  o.lineEnd = static_cast<uint32_t>(end);
  return o;
}

std::string NormalizeLabel(std::string_view label) {
  if (label.size() > kMaxLabelBytes) return {};
  utf8proc_uint8_t* folded = nullptr;
  const utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(label.data()),
      static_cast<utf8proc_ssize_t>(label.size()), &folded,
      static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD));
  std::string source;
  if (n < 0) {
    // Not UTF-8: the bytes as they are, ASCII letters folded.
    source.assign(label);
    for (char& c : source) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    }
  } else {
    source.assign(reinterpret_cast<const char*>(folded), static_cast<size_t>(n));
  }
  std::free(folded);
  std::string out;
  out.reserve(source.size());
  bool space = false;
  for (char c : source) {
    if (IsAsciiSpace(c)) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

bool Definitions::Add(std::string_view label, Definition d) {
  std::string key = NormalizeLabel(label);
  if (key.empty()) return false;
  if (byLabel_.count(key)) return false;
  byLabel_.emplace(std::move(key), all_.size());
  all_.push_back(std::move(d));
  return true;
}

Definition* Definitions::Find(std::string_view label) {
  if (all_.empty()) return nullptr;
  auto it = byLabel_.find(NormalizeLabel(label));
  return it == byLabel_.end() ? nullptr : &all_[it->second];
}

size_t ReadDefinition(std::string_view text, size_t at, std::string* label,
                      std::string* destination) {
  std::string_view inner;
  size_t i = at;
  const size_t labelLength = ScanLabel(text, i, &inner);
  if (labelLength == 0) return 0;
  bool hasText = false;
  for (char c : inner) hasText = hasText || !IsAsciiSpace(c);
  if (!hasText) return 0;
  i += labelLength;
  if (i >= text.size() || text[i] != ':') return 0;
  ++i;
  // Spaces, at most one line end, spaces.
  const auto spnl = [&](size_t j) {
    while (j < text.size() && IsSpaceOrTab(text[j])) ++j;
    if (j < text.size() && text[j] == '\n') ++j;
    while (j < text.size() && IsSpaceOrTab(text[j])) ++j;
    return j;
  };
  i = spnl(i);
  std::string_view raw;
  const size_t destLength = ScanDestination(text, i, &raw);
  if (destLength == npos || (destLength == 0)) return 0;
  i += destLength;
  const size_t beforeTitle = i;
  const size_t titleStart = spnl(i);
  size_t titleLength = 0;
  if (titleStart != beforeTitle) {
    Finder finder(text);
    titleLength = ScanTitle(finder, titleStart);
  }
  const auto lineEnds = [&](size_t j) -> size_t {
    while (j < text.size() && IsSpaceOrTab(text[j])) ++j;
    if (j >= text.size()) return j;
    return text[j] == '\n' ? j + 1 : npos;
  };
  size_t end = npos;
  if (titleLength > 0) end = lineEnds(titleStart + titleLength);
  if (end == npos) end = lineEnds(beforeTitle);
  if (end == npos) return 0;
  *label = std::string(inner);
  *destination = CleanDestination(raw);
  return end - at;
}

void Blocks::Trim(size_t keep) {
  if (leaves.capacity() * sizeof(Leaf) > keep) std::vector<Leaf>().swap(leaves);
  if (text.capacity() > keep) std::string().swap(text);
  if (origins.capacity() * sizeof(Origin) > keep) std::vector<Origin>().swap(origins);
  if (definitions.All().capacity() > keep / 64) definitions = Definitions();
  if (footnotes.size() > keep / 64) footnotes = {};
}

void Blocks::Clear() {
  document = {};
  leaves.clear();
  text.clear();
  origins.clear();
  definitions.Clear();
  footnotes.clear();
  counted_ = nullptr;
  countedAt_ = 0;
  countedLine_ = 0;
  countedLineStart_ = countedLineEnd_ = 0;
}

Blocks ReadBlocks(std::string_view doc, size_t from, uint32_t firstLine) {
  Blocks out;
  ReadBlocks(doc, from, firstLine, &out);
  return out;
}

void ReadBlocks(std::string_view doc, size_t from, uint32_t firstLine, Blocks* blocks) {
  blocks->Clear();
  Blocks& out = *blocks;
  out.document = doc;
  thread_local std::vector<Open> open;
  Parser parser(doc, &out, open);
  uint32_t number = firstLine;
  size_t at = from;
  static const LineEndFn lineEnd = LineEndFor();
  while (at < doc.size()) {
    bool mayLink = false;
    const size_t end = static_cast<size_t>(
        lineEnd(doc.data() + at, doc.data() + doc.size(), &mayLink) - doc.data());
    size_t content = end;
    if (content > at && doc[content - 1] == '\r') --content;
    parser.Line(doc.substr(at, content - at), number, static_cast<uint32_t>(at),
                mayLink);
    ++number;
    at = end + 1;
  }
  parser.Finish();
  // A large document's stack is not kept.
  if (open.capacity() > kKeptOpen) std::vector<Open>().swap(open);
}

}  // namespace scribbet::markdown
