#include "backend/internal/files/note_scan.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "backend/platform/base/text/ascii.h"

namespace scribbet::files {

namespace {

using std::string_view;

bool Blank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAlnum(char c) { return IsDigit(c) || IsAlpha(c); }

bool IsPunct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') ||
         (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

bool AllBlank(string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return Blank(c); });
}

// Columns of leading white space (a tab to the next multiple of four).
size_t Indent(string_view s) {
  size_t col = 0;
  for (char c : s) {
    if (c == ' ') {
      ++col;
    } else if (c == '\t') {
      col += 4 - col % 4;
    } else {
      break;
    }
  }
  return col;
}

// s without up to cols columns of leading white space.
string_view Unindent(string_view s, size_t cols) {
  size_t col = 0, i = 0;
  while (i < s.size() && col < cols && Blank(s[i])) {
    col += s[i] == '\t' ? 4 - col % 4 : 1;
    ++i;
  }
  return s.substr(i);
}

string_view Trim(string_view s) {
  while (!s.empty() && Blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && Blank(s.back())) s.remove_suffix(1);
  return s;
}

// A run of three or more c, with only blanks between and after.
bool Rule(string_view s, char c) {
  size_t n = 0;
  for (char x : s) {
    if (x == c) {
      ++n;
    } else if (!Blank(x)) {
      return false;
    }
  }
  return n >= 3;
}

bool ThematicBreak(string_view s) {
  if (Indent(s) > 3) return false;
  s = Trim(s);
  return !s.empty() && (s[0] == '-' || s[0] == '*' || s[0] == '_') &&
         Rule(s, s[0]);
}

// The level of a setext underline ("===" 1, "---" 2), or 0.
int SetextLevel(string_view s) {
  if (Indent(s) > 3) return 0;
  s = Trim(s);
  if (s.empty() || (s[0] != '=' && s[0] != '-')) return 0;
  for (char c : s) {
    if (c != s[0]) return 0;
  }
  return s[0] == '=' ? 1 : 2;
}

// A list item's marker at the start of s (indent at most three): the
// columns its content begins at, or 0.
size_t ListMarker(string_view s) {
  const size_t indent = Indent(s);
  if (indent > 3) return 0;
  string_view rest = Unindent(s, indent);
  size_t n = 0;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+' || rest[0] == '*')) {
    n = 1;
  } else {
    while (n < rest.size() && n < 9 && IsDigit(rest[n])) ++n;
    if (n == 0 || n >= rest.size() || (rest[n] != '.' && rest[n] != ')'))
      return 0;
    ++n;
  }
  if (n < rest.size() && !Blank(rest[n])) return 0;
  const size_t spaces = Indent(rest.substr(n));
  // Content after one to four blanks; more makes the item's content an
  // indented code block that starts after one.
  const bool empty = AllBlank(rest.substr(n));
  return indent + n + (empty || spaces > 4 ? 1 : spaces);
}

// A code fence opening: its character and length, or 0.
size_t FenceOpen(string_view s, char* fence) {
  if (Indent(s) > 3) return 0;
  s = Trim(s);
  if (s.size() < 3 || (s[0] != '`' && s[0] != '~')) return 0;
  size_t n = 0;
  while (n < s.size() && s[n] == s[0]) ++n;
  if (n < 3) return 0;
  if (s[0] == '`' && s.substr(n).find('`') != string_view::npos) return 0;
  *fence = s[0];
  return n;
}

bool FenceCloses(string_view s, char fence, size_t len) {
  if (Indent(s) > 3) return false;
  s = Trim(s);
  size_t n = 0;
  while (n < s.size() && s[n] == fence) ++n;
  return n >= len && n == s.size();
}

// An ATX heading: its level, and its text in *text, or 0.
int ATXHeading(string_view s, string_view* text) {
  if (Indent(s) > 3) return 0;
  s = Trim(s);
  int level = 0;
  while (level < static_cast<int>(s.size()) && s[level] == '#') ++level;
  if (level == 0 || level > 6) return 0;
  if (static_cast<size_t>(level) < s.size() && !Blank(s[level])) return 0;
  string_view t = Trim(s.substr(level));
  // A closing run of "#" after a blank (or alone) is no part of the text.
  size_t end = t.size();
  while (end > 0 && t[end - 1] == '#') --end;
  if (end == 0) {
    t = {};
  } else if (end < t.size() && Blank(t[end - 1])) {
    t = Trim(t.substr(0, end));
  }
  *text = t;
  return level;
}

constexpr const char* kBlockTags[] = {
    "address",  "article",    "aside",   "base",     "basefont", "blockquote",
    "body",     "caption",    "center",  "col",      "colgroup", "dd",
    "details",  "dialog",     "dir",     "div",      "dl",       "dt",
    "fieldset", "figcaption", "figure",  "footer",   "form",     "frame",
    "frameset", "h1",         "h2",      "h3",       "h4",       "h5",
    "h6",       "head",       "header",  "hr",       "html",     "iframe",
    "legend",   "li",         "link",    "main",     "menu",     "menuitem",
    "nav",      "noframes",   "ol",      "optgroup", "option",   "p",
    "param",    "search",     "section", "summary",  "table",    "tbody",
    "td",       "tfoot",      "th",      "thead",    "title",    "tr",
    "track",    "ul"};

// How an HTML block ends: at a line holding its closing text, or at a
// blank line (empty text).
struct HtmlEnd {
  bool open = false;
  std::string closing;
};

// The HTML block that s opens (CommonMark's kinds 1, 2, 6 and 7; 7 only
// outside a paragraph), if any.
HtmlEnd HtmlStart(string_view s, bool inParagraph) {
  HtmlEnd end;
  if (Indent(s) > 3) return end;
  s = Trim(s);
  if (s.empty() || s[0] != '<') return end;
  std::string lower(s.substr(0, 16));
  for (char& c : lower) c = base::text::ToLower(c);
  for (const char* raw : {"script", "pre", "style", "textarea"}) {
    const size_t n = std::strlen(raw);
    if (lower.compare(1, n, raw) == 0 &&
        (lower.size() == n + 1 || lower[n + 1] == ' ' || lower[n + 1] == '>' ||
         lower[n + 1] == '\t')) {
      end.open = true;
      end.closing = std::string("</") + raw + ">";
      return end;
    }
  }
  if (s.starts_with("<!--")) {
    end.open = true;
    end.closing = "-->";
    return end;
  }
  size_t i = s.size() > 1 && s[1] == '/' ? 2 : 1;
  size_t n = i;
  while (n < s.size() && (IsAlpha(s[n]) || (n > i && IsDigit(s[n])))) ++n;
  if (n == i) return end;
  std::string name(s.substr(i, n - i));
  for (char& c : name) c = base::text::ToLower(c);
  const bool delimited = n == s.size() || Blank(s[n]) || s[n] == '>' ||
                         s.substr(n).starts_with("/>");
  if (delimited && std::find_if(std::begin(kBlockTags), std::end(kBlockTags),
                                [&](const char* t) { return name == t; }) !=
                       std::end(kBlockTags)) {
    end.open = true;
    return end;
  }
  // Kind 7: one whole open or closing tag alone on its line.
  if (!inParagraph && s.back() == '>' && s.find('>') == s.size() - 1 &&
      s.find('<', 1) == string_view::npos) {
    end.open = true;
  }
  return end;
}

// A character's code point at s[i] and its length (1 for a byte that is
// not UTF-8).
utf8proc_int32_t CodePoint(string_view s, size_t i, size_t* len) {
  utf8proc_int32_t cp = -1;
  utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                       static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  *len = n > 0 ? static_cast<size_t>(n) : 1;
  return n > 0 ? cp : -1;
}

// A letter, mark or number: what a tag is made of, with "_", "-" and "/".
bool TagCharacter(utf8proc_int32_t cp, bool* number) {
  *number = false;
  if (cp == '_' || cp == '-' || cp == '/') {
    *number = true;  // counts as no letter
    return true;
  }
  if (cp < 0) return false;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return true;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      *number = true;
      return true;
    default:
      return false;
  }
}

// Spans of inline text by what they are.
enum Mark : unsigned char {
  kText = 0,
  kCode = 1,      // a code span, or raw HTML: nothing in it counts
  kLinkText = 2,  // a link's text: wikilinks count, tags not
  kLinkDest = 3,  // a link's destination and title: nothing counts
};

// Where the bracket opening at open closes, skipping escapes and code; or
// npos.
size_t ClosingBracket(string_view t, const std::vector<Mark>& marks,
                      size_t open) {
  int depth = 0;
  for (size_t i = open; i < t.size(); ++i) {
    if (marks[i] == kCode) continue;
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '[') {
      ++depth;
    } else if (t[i] == ']' && --depth == 0) {
      return i;
    }
  }
  return string_view::npos;
}

// The destination of a link whose "(" is at open: [start, end) of it as
// written (inside "<>" when bracketed) and the ")" closing the link in
// *close; false when there is no such link.
bool Destination(string_view t, size_t open, size_t* start, size_t* end,
                 size_t* close) {
  size_t i = open + 1;
  while (i < t.size() && (Blank(t[i]) || t[i] == '\n')) ++i;
  if (i < t.size() && t[i] == '<') {
    size_t gt = i + 1;
    while (gt < t.size() && t[gt] != '>' && t[gt] != '\n' && t[gt] != '<') {
      if (t[gt] == '\\') ++gt;
      ++gt;
    }
    if (gt >= t.size() || t[gt] != '>') return false;
    *start = i + 1;
    *end = gt;
    i = gt + 1;
  } else {
    *start = i;
    int depth = 0;
    for (; i < t.size(); ++i) {
      const char c = t[i];
      if (c == '\\' && i + 1 < t.size()) {
        ++i;
        continue;
      }
      if (Blank(c) || c == '\n' || static_cast<unsigned char>(c) < 0x20) break;
      if (c == '(') ++depth;
      if (c == ')') {
        if (depth == 0) break;
        --depth;
      }
    }
    *end = i;
  }
  while (i < t.size() && (Blank(t[i]) || t[i] == '\n')) ++i;
  if (i < t.size() && (t[i] == '"' || t[i] == '\'' || t[i] == '(')) {
    const char closing = t[i] == '(' ? ')' : t[i];
    for (++i; i < t.size() && t[i] != closing; ++i) {
      if (t[i] == '\\') ++i;
    }
    if (i >= t.size()) return false;
    ++i;
    while (i < t.size() && (Blank(t[i]) || t[i] == '\n')) ++i;
  }
  if (i >= t.size() || t[i] != ')') return false;
  *close = i;
  return true;
}

// A paragraph's (or heading's) inline text, with the line each of its
// lines began on.
class Inline {
 public:
  Inline(string_view text, std::vector<std::pair<size_t, int64_t>> lines)
      : t_(text), lines_(std::move(lines)) {
    // Most text holds none of what marks spans: it is looked at only for
    // what it holds.
    brackets_ = has('[');
    if (brackets_ || has('`') || has('<')) {
      marks_.assign(text.size(), kText);
      if (has('`') || has('<')) markCode();
    }
  }

  void Scan(NoteScan& out) {
    if (brackets_) {
      links(out);
      wikilinks(out);
    }
    if (has('#')) tags(out);
  }

  // The text as shown: markup, escapes and code span backticks left out.
  std::string Plain() const {
    std::string out;
    for (size_t i = 0; i < t_.size(); ++i) {
      const char c = t_[i];
      if (markAt(i) == kCode) {
        if (c != '`') out += c;
        continue;
      }
      if (markAt(i) == kLinkDest) continue;
      if (c == '\\' && i + 1 < t_.size() && IsPunct(t_[i + 1])) {
        out += t_[++i];
        continue;
      }
      if (c == '*' || c == '~') continue;
      if (c == '_') {
        const bool before = i > 0 && IsAlnum(t_[i - 1]);
        const bool after = i + 1 < t_.size() && IsAlnum(t_[i + 1]);
        if (!(before && after)) continue;
      }
      if ((c == '[' || c == ']') && markAt(i) != kText) continue;
      if (c == '!' && i + 1 < t_.size() && t_[i + 1] == '[' &&
          markAt(i + 1) == kLinkText)
        continue;
      out += c;
    }
    return std::string(Trim(out));
  }

 private:
  int64_t lineOf(size_t at) const {
    auto it =
        std::upper_bound(lines_.begin(), lines_.end(), at,
                         [](size_t a, const std::pair<size_t, int64_t>& l) {
                           return a < l.first;
                         });
    return it == lines_.begin() ? lines_.front().second : (it - 1)->second;
  }

  // Code spans (a run of backticks up to the next run of the same length)
  // and raw HTML or autolinks ("<" a tag or address ">" on one line).
  void markCode() {
    for (size_t i = 0; i < t_.size();) {
      const char c = t_[i];
      if (c == '\\' && i + 1 < t_.size() && IsPunct(t_[i + 1])) {
        i += 2;
        continue;
      }
      if (c == '`') {
        size_t n = 0;
        while (i + n < t_.size() && t_[i + n] == '`') ++n;
        size_t j = i + n;
        size_t close = string_view::npos;
        while (j < t_.size()) {
          if (t_[j] != '`') {
            ++j;
            continue;
          }
          size_t k = 0;
          while (j + k < t_.size() && t_[j + k] == '`') ++k;
          if (k == n) {
            close = j;
            break;
          }
          j += k;
        }
        if (close == string_view::npos) {
          i += n;
          continue;
        }
        std::fill(marks_.begin() + static_cast<ptrdiff_t>(i),
                  marks_.begin() + static_cast<ptrdiff_t>(close + n), kCode);
        i = close + n;
        continue;
      }
      if (c == '<' && i + 1 < t_.size() &&
          (IsAlpha(t_[i + 1]) || t_[i + 1] == '/' || t_[i + 1] == '!' ||
           t_[i + 1] == '?')) {
        size_t j = i + 1;
        while (j < t_.size() && t_[j] != '>' && t_[j] != '<' && t_[j] != '\n')
          ++j;
        if (j < t_.size() && t_[j] == '>') {
          std::fill(marks_.begin() + static_cast<ptrdiff_t>(i),
                    marks_.begin() + static_cast<ptrdiff_t>(j + 1), kCode);
          i = j + 1;
          continue;
        }
      }
      ++i;
    }
  }

  void links(NoteScan& out) {
    for (size_t i = next('[', 0); i < t_.size(); i = next('[', i + 1)) {
      if (marks_[i] == kCode || marks_[i] == kLinkDest || escaped(i)) continue;
      const size_t close = ClosingBracket(t_, marks_, i);
      if (close == string_view::npos) continue;
      size_t start, end, paren;
      if (close + 1 >= t_.size() || t_[close + 1] != '(' ||
          !Destination(t_, close + 1, &start, &end, &paren))
        continue;
      const bool image = i > 0 && t_[i - 1] == '!' && marks_[i - 1] == kText;
      for (size_t k = i + 1; k < close; ++k) {
        if (marks_[k] == kText) marks_[k] = kLinkText;
      }
      marks_[i] = marks_[close] = kLinkText;
      std::fill(marks_.begin() + static_cast<ptrdiff_t>(close + 1),
                marks_.begin() + static_cast<ptrdiff_t>(paren + 1), kLinkDest);
      NoteLink link;
      link.kind = NoteLink::Kind::kMarkdown;
      link.target = std::string(t_.substr(start, end - start));
      const std::string inner(t_.substr(i + 1, close - i - 1));
      link.text = Inline(inner, {{0, 0}}).Plain();  // the label as shown
      link.line = lineOf(image ? i - 1 : i);
      out.links.push_back(std::move(link));
    }
  }

  void wikilinks(NoteScan& out) {
    for (size_t i = next('[', 0); i + 4 <= t_.size(); i = next('[', i + 1)) {
      if (t_[i + 1] != '[' || marks_[i] == kCode || marks_[i] == kLinkDest)
        continue;
      size_t j = i + 2;
      while (j < t_.size() && t_[j] != '[' && t_[j] != ']' && t_[j] != '\n')
        ++j;
      if (j == i + 2 || j + 1 >= t_.size() || t_[j] != ']' || t_[j + 1] != ']')
        continue;
      string_view inside = t_.substr(i + 2, j - i - 2);
      const size_t bar = inside.find('|');
      string_view link = inside.substr(0, bar);
      string_view label =
          bar == string_view::npos ? string_view() : inside.substr(bar + 1);
      const size_t hash = link.find('#');
      NoteLink w;
      w.kind = NoteLink::Kind::kWiki;
      w.target = std::string(Trim(link.substr(0, hash)));
      if (hash != string_view::npos)
        w.heading = std::string(Trim(link.substr(hash + 1)));
      w.text = !label.empty()
                   ? std::string(label)
                   : w.target + (w.heading.empty() ? "" : "#" + w.heading);
      w.line = lineOf(i > 0 && t_[i - 1] == '!' ? i - 1 : i);
      out.links.push_back(std::move(w));
      // A heading named in it is no tag.
      for (size_t k = i; k <= j + 1; ++k) {
        if (marks_[k] == kText) marks_[k] = kLinkText;
      }
      i = j + 1;
    }
  }

  void tags(NoteScan& out) {
    for (size_t i = next('#', 0); i < t_.size(); i = next('#', i + 1)) {
      if (markAt(i) != kText || escaped(i)) continue;
      if (i > 0) {
        const char p = t_[i - 1];
        if (!(Blank(p) || p == '\n' || p == '(' || p == '[' || p == '{' ||
              p == ',' || p == ';'))
          continue;
      }
      size_t j = i + 1;
      bool letter = false;
      while (j < t_.size() && markAt(j) == kText) {
        size_t len;
        bool number;
        const utf8proc_int32_t cp = CodePoint(t_, j, &len);
        if (!TagCharacter(cp, &number)) break;
        if (!number) letter = true;
        j += len;
      }
      string_view tag = t_.substr(i + 1, j - i - 1);
      while (!tag.empty() && tag.front() == '/') tag.remove_prefix(1);
      while (!tag.empty() && tag.back() == '/') tag.remove_suffix(1);
      if (letter && !tag.empty())
        out.tags.push_back({std::string(tag), lineOf(i), {}});
      i = j - 1;
    }
  }

  bool has(char c) const {
    return std::memchr(t_.data(), c, t_.size()) != nullptr;
  }
  Mark markAt(size_t i) const { return marks_.empty() ? kText : marks_[i]; }
  // The next c at or after from, or the end.
  size_t next(char c, size_t from) const {
    if (from >= t_.size()) return t_.size();
    const void* p = std::memchr(t_.data() + from, c, t_.size() - from);
    return p ? static_cast<const char*>(p) - t_.data() : t_.size();
  }
  // Whether the byte at i follows an odd number of backslashes.
  bool escaped(size_t i) const {
    size_t n = 0;
    while (n < i && t_[i - n - 1] == '\\') ++n;
    return n % 2 == 1;
  }

  string_view t_;
  std::vector<std::pair<size_t, int64_t>> lines_;
  std::vector<Mark> marks_;  // empty: all text
  bool brackets_ = false;
};

// The values of a front matter's "tags:" starting at lines[k] (its own
// line); k is moved past the block list's items.
void FrontMatterTags(const std::vector<string_view>& lines, size_t& k,
                     int64_t line, NoteScan& out) {
  string_view rest = Trim(lines[k].substr(lines[k].find(':') + 1));
  std::vector<string_view> values;
  const auto split = [&](string_view s, char sep) {
    while (!s.empty()) {
      const size_t at = s.find(sep);
      values.push_back(Trim(s.substr(0, at)));
      if (at == string_view::npos) break;
      s.remove_prefix(at + 1);
    }
  };
  if (rest.starts_with('[')) {
    rest.remove_prefix(1);
    if (const size_t close = rest.find(']'); close != string_view::npos)
      rest = rest.substr(0, close);
    split(rest, ',');
  } else if (!rest.empty() && !rest.starts_with('#')) {
    split(rest, ',');
  } else {
    while (k + 1 < lines.size()) {
      string_view item = Trim(lines[k + 1]);
      if (!item.starts_with("- ") && item != "-") break;
      values.push_back(Trim(item.substr(1)));
      ++k;
    }
  }
  for (string_view v : values) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') &&
        v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    while (!v.empty() && v.front() == '#') v.remove_prefix(1);
    if (!v.empty()) out.tags.push_back({std::string(v), line, {}});
  }
}

class Blocks {
 public:
  explicit Blocks(NoteScan& out) : out_(out) {}

  void Line(string_view s, int64_t number) {
    s = containers(s);
    if (fence_ != 0) {
      if (FenceCloses(s, fence_, fenceLen_)) fence_ = 0;
      return;
    }
    if (html_.open) {
      if (html_.closing.empty() ? AllBlank(s)
                                : s.find(html_.closing) != string_view::npos)
        html_.open = false;
      return;
    }
    if (AllBlank(s)) {
      flush();
      return;
    }
    if (!para_.empty()) {
      if (int level = SetextLevel(s)) {
        heading(level, para_, paraLines_);
        para_.clear();
        paraLines_.clear();
        return;
      }
    } else if (Indent(s) >= 4) {
      return;  // an indented code block's line
    }
    char fence;
    if (size_t n = FenceOpen(s, &fence)) {
      flush();
      fence_ = fence;
      fenceLen_ = n;
      return;
    }
    string_view text;
    if (int level = ATXHeading(s, &text)) {
      flush();
      heading(level, std::string(text), {{0, number}});
      return;
    }
    if (ThematicBreak(s)) {
      flush();
      return;
    }
    if (HtmlEnd h = HtmlStart(s, !para_.empty()); h.open) {
      flush();
      if (h.closing.empty() || s.find(h.closing) == string_view::npos)
        html_ = std::move(h);
      return;
    }
    if (para_.empty() && definition(s, number)) return;
    paraLines_.emplace_back(para_.size(), number);
    para_.append(Trim(s));
    para_ += '\n';
  }

  void End() { flush(); }

 private:
  // s without the markers of the block quotes and list items it lies in.
  string_view containers(string_view s) {
    for (;;) {
      const size_t indent = Indent(s);
      string_view rest = Unindent(s, indent);
      if (indent > 3 || rest.empty() || rest[0] != '>') break;
      rest.remove_prefix(1);
      if (!rest.empty() && Blank(rest[0])) rest.remove_prefix(1);
      s = rest;
    }
    if (fence_ != 0 || html_.open) {
      // Inside a block that takes its lines as they are, the item's
      // indentation still goes.
      if (!items_.empty()) s = Unindent(s, items_.back());
      return s;
    }
    if (!AllBlank(s)) {
      const size_t indent = Indent(s);
      while (!items_.empty() && indent < items_.back()) items_.pop_back();
    }
    const size_t base = items_.empty() ? 0 : items_.back();
    s = Unindent(s, base);
    if (!ThematicBreak(s) && !(para_.empty() == false && SetextLevel(s))) {
      if (size_t content = ListMarker(s)) {
        flush();
        items_.push_back(base + content);
        s = Unindent(s, Indent(s));
        size_t n = 0;
        while (n < s.size() && !Blank(s[n])) ++n;
        s = s.substr(std::min(s.size(), n + 1));
      }
    }
    return s;
  }

  // A link reference definition, "[label]: destination".
  bool definition(string_view s, int64_t number) {
    if (Indent(s) > 3) return false;
    s = Trim(s);
    if (!s.starts_with('[')) return false;
    const size_t close = s.find("]:");
    if (close == string_view::npos || close < 2) return false;
    string_view label = s.substr(1, close - 1);
    if (label.find('[') != string_view::npos || Trim(label).empty())
      return false;
    string_view dest = Trim(s.substr(close + 2));
    if (dest.empty()) return false;
    if (dest.front() == '<') {
      const size_t gt = dest.find('>');
      if (gt == string_view::npos) return false;
      dest = dest.substr(1, gt - 1);
    } else {
      dest = dest.substr(0, std::min(dest.size(), dest.find_first_of(" \t")));
    }
    NoteLink link;
    link.kind = NoteLink::Kind::kMarkdown;
    link.target = std::string(dest);
    link.text = std::string(label);
    link.line = number;
    out_.links.push_back(std::move(link));
    return true;
  }

  void heading(int level, const std::string& text,
               std::vector<std::pair<size_t, int64_t>> lines) {
    std::string body = text;
    while (!body.empty() && body.back() == '\n') body.pop_back();
    Inline in(body, lines);
    in.Scan(out_);  // which tells links from text for Plain
    out_.headings.push_back({level, in.Plain(), lines.front().second});
  }

  void flush() {
    if (para_.empty()) return;
    Inline(para_, paraLines_).Scan(out_);
    para_.clear();
    paraLines_.clear();
  }

  NoteScan& out_;
  std::string para_;
  std::vector<std::pair<size_t, int64_t>> paraLines_;
  std::vector<size_t> items_;  // content columns of the open list items
  char fence_ = 0;
  size_t fenceLen_ = 0;
  HtmlEnd html_;
};

}  // namespace

// The most of a line kept to show beside a link or tag.
constexpr size_t kContextBytes = 1000;

std::string Context(string_view line) {
  if (line.size() <= kContextBytes) return std::string(line);
  size_t cut = kContextBytes;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
    --cut;
  return std::string(line.substr(0, cut));
}

size_t NoteScan::Bytes() const {
  size_t n = sizeof(*this) + links.capacity() * sizeof(NoteLink) +
             tags.capacity() * sizeof(NoteTag) +
             headings.capacity() * sizeof(NoteHeading);
  for (const NoteLink& l : links)
    n += l.target.capacity() + l.heading.capacity() + l.text.capacity() +
         l.context.capacity();
  for (const NoteTag& t : tags) n += t.tag.capacity() + t.context.capacity();
  for (const NoteHeading& h : headings) n += h.text.capacity();
  return n;
}

NoteScan ScanNote(string_view text) {
  NoteScan out;
  std::vector<string_view> lines;
  for (size_t at = 0; at <= text.size();) {
    const size_t lf = text.find('\n', at);
    string_view line = text.substr(at, lf == string_view::npos ? lf : lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == string_view::npos) break;
    at = lf + 1;
  }
  size_t k = 0;
  // Front matter, after a byte order mark if any.
  string_view first = lines[0];
  if (first.starts_with("\xEF\xBB\xBF")) first.remove_prefix(3);
  if (Trim(first) == "---") {
    size_t end = 1;
    while (end < lines.size() && Trim(lines[end]) != "---" &&
           Trim(lines[end]) != "...")
      ++end;
    if (end < lines.size()) {
      for (size_t i = 1; i < end; ++i) {
        if (lines[i].starts_with("tags:"))
          FrontMatterTags(lines, i, static_cast<int64_t>(i) + 1, out);
      }
      k = end + 1;
    }
  }
  Blocks blocks(out);
  for (; k < lines.size(); ++k)
    blocks.Line(lines[k], static_cast<int64_t>(k) + 1);
  blocks.End();
  std::stable_sort(
      out.links.begin(), out.links.end(),
      [](const NoteLink& a, const NoteLink& b) { return a.line < b.line; });
  std::stable_sort(
      out.tags.begin(), out.tags.end(),
      [](const NoteTag& a, const NoteTag& b) { return a.line < b.line; });
  for (NoteLink& l : out.links)
    l.context = Context(lines[static_cast<size_t>(l.line) - 1]);
  for (NoteTag& t : out.tags)
    t.context = Context(lines[static_cast<size_t>(t.line) - 1]);
  return out;
}

}  // namespace scribbet::files
