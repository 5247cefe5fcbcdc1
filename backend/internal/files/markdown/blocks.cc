#include "backend/internal/files/markdown/blocks.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <utility>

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

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// Whether s holds a byte that a link or tag begins with: "[", "<" or "#".
bool MayLink(std::string_view s) {
  return std::memchr(s.data(), '[', s.size()) != nullptr ||
         std::memchr(s.data(), '#', s.size()) != nullptr ||
         std::memchr(s.data(), '<', s.size()) != nullptr;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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
  Parser(std::string_view doc, Blocks* out) : doc_(doc), out_(out) {
    open_.emplace_back();
  }

  void Line(std::string_view in, uint32_t number, uint32_t start) {
    in_ = in;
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
      const bool indented = indent_ >= kCodeIndent;
      const char c = peek(firstNonspace_);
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
      addLine(b.leaf);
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

  void addLine(Leaf& leaf) {
    Origin o;
    o.at = static_cast<uint32_t>(leaf.text.size());
    o.line = number_;
    o.lineStart = lineStart_;
    o.lineEnd = lineStart_ + static_cast<uint32_t>(in_.size());
    size_t from = offset_;
    if (partialTab_) {
      ++from;
      const int charsToTab = kTabStop - (column_ % kTabStop);
      leaf.text.append(static_cast<size_t>(charsToTab), ' ');
    }
    o.source = lineStart_ + static_cast<uint32_t>(std::min(from, in_.size()));
    leaf.origins.push_back(o);
    if (from < in_.size()) {
      const std::string_view part = in_.substr(from);
      leaf.text.append(part);
      if (!leaf.mayLink) leaf.mayLink = MayLink(part);
    }
    leaf.text += '\n';
  }

  // Reads the link reference definitions at the start of a paragraph's
  // text, dropping them from it; whether text is left.
  bool readDefinitions(Leaf& leaf) {
    size_t at = 0;
    if (!leaf.text.empty() && leaf.text[0] == '[') {
      std::string label, destination;
      while (at < leaf.text.size() && leaf.text[at] == '[') {
        const size_t n = ReadDefinition(leaf.text, at, &label, &destination);
        if (n == 0) break;
        Definition d;
        d.label = label;
        d.destination = std::move(destination);
        d.origin = leaf.OriginOf(at);
        d.origin.source += static_cast<uint32_t>(at - d.origin.at);
        const Origin& last = leaf.OriginOf(at + n - 1);
        d.end = last.source + static_cast<uint32_t>(at + n - 1 - last.at);
        out_->definitions.Add(label, std::move(d));
        at += n;
      }
    }
    if (at > 0) {
      leaf.text.erase(0, at);
      std::vector<Origin> kept;
      for (size_t i = 0; i < leaf.origins.size(); ++i) {
        Origin o = leaf.origins[i];
        const size_t next = i + 1 < leaf.origins.size() ? leaf.origins[i + 1].at
                                                        : npos;
        if (next != npos && next <= at) continue;
        if (o.at < at) {
          o.source += static_cast<uint32_t>(at - o.at);
          o.at = 0;
        } else {
          o.at -= static_cast<uint32_t>(at);
        }
        kept.push_back(o);
      }
      leaf.origins = std::move(kept);
      leaf.mayLink = MayLink(leaf.text);
    }
    for (char c : leaf.text) {
      if (!IsAsciiSpace(c)) return true;
    }
    return false;
  }

  void finishParagraph(Open& p) {
    if (!readDefinitions(p.leaf)) return;
    keep(std::move(p.leaf), false);
  }

  void finishHeading(Open& h) {
    h.leaf.kind = Leaf::Kind::kHeading;
    keep(std::move(h.leaf), true);
  }

  // Keeps a leaf whose text may hold a link or tag (a heading always).
  void keep(Leaf leaf, bool always) {
    if (!always && !leaf.mayLink) return;
    if (leaf.origins.empty()) return;
    out_->leaves.push_back(std::move(leaf));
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
    const std::string& text = p.leaf.text;
    // The last line, without its line feed.
    const size_t end = text.size() - 1;
    const size_t lf = end == 0 ? npos : text.rfind('\n', end - 1);
    const size_t start = lf == npos ? 0 : lf + 1;
    const std::string_view header(text.data() + start, end - start);
    if (rowCells(header) != columns) {
      p.tableTried = true;
      return false;
    }
    Leaf before;
    Leaf head;
    for (const Origin& o : p.leaf.origins) {
      if (o.at < start) before.origins.push_back(o);
    }
    const Origin& ho = p.leaf.OriginOf(start);
    before.text = text.substr(0, start);
    before.mayLink = MayLink(before.text);
    const std::string headerText(header);
    Origin headerOrigin = ho;
    headerOrigin.source += static_cast<uint32_t>(start - ho.at);
    headerOrigin.at = 0;
    // What came before the header is a paragraph of its own.
    if (!before.text.empty() && readDefinitions(before)) keep(std::move(before), false);
    p.kind = Kind::kTable;
    p.columns = static_cast<int>(columns);
    p.leaf = Leaf();
    addCells(headerText, headerOrigin, columns);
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
      leaf.text.reserve(cell.size() + 1);
      for (size_t i = 0; i < cell.size(); ++i) {
        if (cell[i] == '\\' && i + 1 < cell.size() && cell[i + 1] == '|') continue;
        leaf.text += cell[i];
      }
      leaf.text += '\n';
      Origin o = origin;
      o.at = 0;
      o.source += static_cast<uint32_t>(from + lead);
      leaf.origins.push_back(o);
      out_->leaves.push_back(std::move(leaf));
    }
  }

  std::string_view doc_;
  Blocks* out_;
  std::vector<Open> open_;

  std::string_view in_;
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

const Origin& Leaf::OriginOf(size_t at) const {
  auto it = std::upper_bound(
      origins.begin(), origins.end(), at,
      [](size_t a, const Origin& o) { return a < o.at; });
  return it == origins.begin() ? origins.front() : *(it - 1);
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

Blocks ReadBlocks(std::string_view doc, size_t from, uint32_t firstLine) {
  Blocks out;
  Parser parser(doc, &out);
  uint32_t number = firstLine;
  size_t at = from;
  while (at < doc.size()) {
    const void* lf = std::memchr(doc.data() + at, '\n', doc.size() - at);
    const size_t end = lf ? static_cast<const char*>(lf) - doc.data() : doc.size();
    size_t content = end;
    if (content > at && doc[content - 1] == '\r') --content;
    parser.Line(doc.substr(at, content - at), number, static_cast<uint32_t>(at));
    ++number;
    at = end + 1;
  }
  parser.Finish();
  return out;
}

}  // namespace scribbet::markdown
