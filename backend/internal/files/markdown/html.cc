/*
 * Recognises raw HTML and autolinks in Markdown by CommonMark's rules, telling only whether
 * something starts at a position and where it ends. HtmlBlockStart and HtmlBlockEnds look at
 * single lines, the first giving the kind number that the second needs. ScanInlineHtml reads the
 * text of a Finder, whose memos outlast a scan, so that many unclosed tags don't each search to
 * the end of the text. Blocks and inlines share the tag helpers, which search plainly when given
 * no Finder.
 */
#include "backend/internal/files/markdown/html.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "backend/internal/files/markdown/entities.h"

namespace scribbet::markdown {

namespace {

constexpr size_t npos = std::string_view::npos;

bool IsAlpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
// Whitespace inside a tag: line endings too.
bool IsTagSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; }

// Ignores ASCII case in s only, so lower must be in lower case already. pos may not exceed
// s.size(), or the subtraction wraps round.
bool StartsWithFolded(std::string_view s, size_t pos, std::string_view lower) {
  if (s.size() - pos < lower.size()) return false;
  for (size_t i = 0; i < lower.size(); ++i) {
    if (Lower(s[pos + i]) != lower[i]) return false;
  }
  return true;
}

// Tag names that open an HTML block of kind 6, in byte order.
constexpr std::string_view kBlockTags[] = {
    "address",  "article",    "aside",    "base",     "basefont", "blockquote",
    "body",     "caption",    "center",   "col",      "colgroup", "dd",
    "details",  "dialog",     "dir",      "div",      "dl",       "dt",
    "fieldset", "figcaption", "figure",   "footer",   "form",     "frame",
    "frameset", "h1",         "h2",       "h3",       "h4",       "h5",
    "h6",       "head",       "header",   "hr",       "html",     "iframe",
    "legend",   "li",         "link",     "main",     "menu",     "menuitem",
    "nav",      "noframes",   "ol",       "optgroup", "option",   "p",
    "param",    "section",    "source",   "summary",  "table",    "tbody",
    "td",       "tfoot",      "th",       "thead",    "title",    "tr",
    "track",    "ul"};

bool IsBlockTag(std::string_view name) {
  // The longest names in kBlockTags, such as "blockquote", have 10 letters; a longer one there
  // needs this limit and the buffer raised together.
  if (name.size() > 10) return false;
  char lower[10];
  for (size_t i = 0; i < name.size(); ++i) lower[i] = Lower(name[i]);
  const std::string_view want(lower, name.size());
  return std::binary_search(std::begin(kBlockTags), std::end(kBlockTags),
                            want);
}

// The end of the tag name at s[pos] (a letter, then letters, digits and
// "-"), or pos when there is none.
size_t TagNameEnd(std::string_view s, size_t pos) {
  if (pos >= s.size() || !IsAlpha(s[pos])) return pos;
  ++pos;
  while (pos < s.size() && (IsAlnum(s[pos]) || s[pos] == '-')) ++pos;
  return pos;
}

size_t SkipTagSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && IsTagSpace(s[pos])) ++pos;
  return pos;
}

// The first c in s at or after from: through finder where there is one.
size_t FindByte(std::string_view s, Finder* finder, char c, size_t from) {
  // The answer is an offset in the Finder's own text, so s must be that same text.
  if (finder != nullptr) return finder->Find(c, from);
  if (from >= s.size()) return npos;
  const void* at = std::memchr(s.data() + from, c, s.size() - from);
  return at ? static_cast<const char*>(at) - s.data() : npos;
}

// The end of the open tag at s[pos] == '<' (past its ">"), or npos.
size_t OpenTagEnd(std::string_view s, size_t pos, Finder* finder) {
  size_t i = TagNameEnd(s, pos + 1);
  if (i == pos + 1) return npos;
  for (;;) {
    // i is the end of the tag name or of the last attribute. ">" and "/" may follow it directly,
    // as in "<br/>", but an attribute needs white space before it (j > i): <a b="c"d> is no tag.
    const size_t j = SkipTagSpace(s, i);
    if (j >= s.size()) return npos;
    if (s[j] == '>') return j + 1;
    if (s[j] == '/') return j + 1 < s.size() && s[j + 1] == '>' ? j + 2 : npos;
    // An attribute, after white space: a name, then perhaps a value.
    if (j == i) return npos;
    const char c = s[j];
    if (!IsAlpha(c) && c != '_' && c != ':') return npos;
    size_t k = j + 1;
    while (k < s.size() && (IsAlnum(s[k]) || s[k] == '_' || s[k] == '.' ||
                            s[k] == ':' || s[k] == '-'))
      ++k;
    // Without a "=" k stays at the name's end, so the white space skipped here still counts as the
    // gap before the next attribute in "<a b c>".
    const size_t w = SkipTagSpace(s, k);
    if (w < s.size() && s[w] == '=') {
      const size_t v = SkipTagSpace(s, w + 1);
      if (v >= s.size()) return npos;
      if (s[v] == '"' || s[v] == '\'') {
        const size_t q = FindByte(s, finder, s[v], v + 1);
        if (q == npos) return npos;
        k = q + 1;
      } else {
        size_t e = v;
        while (e < s.size() && !IsTagSpace(s[e]) && s[e] != '"' &&
               s[e] != '\'' && s[e] != '=' && s[e] != '<' && s[e] != '>' &&
               s[e] != '`' && s[e] != '\0')
          ++e;
        if (e == v) return npos;
        k = e;
      }
    }
    i = k;
  }
}

// The end of the closing tag at s[pos] == '<' ("</name >"), or npos.
size_t ClosingTagEnd(std::string_view s, size_t pos) {
  if (pos + 1 >= s.size() || s[pos + 1] != '/') return npos;
  const size_t name = TagNameEnd(s, pos + 2);
  if (name == pos + 2) return npos;
  const size_t j = SkipTagSpace(s, name);
  return j < s.size() && s[j] == '>' ? j + 1 : npos;
}

bool OnlyBlanksFrom(std::string_view s, size_t pos) {
  for (; pos < s.size(); ++pos) {
    if (s[pos] != ' ' && s[pos] != '\t') return false;
  }
  return true;
}

bool IsEmailByte(char c) {
  // strchr also matches the string's closing zero byte, hence the test for it first.
  return IsAlnum(c) || (c != '\0' && std::strchr(".!#$%&'*+/=?^_`{|}~-", c));
}

}  // namespace

// A search from m.from that ended at m.at answers every start between the two: once a search from
// 10 gave 50, one from 30 gives 50 at once, but 9 or 51 needs a new search. A miss (npos) holds
// for all later starts. As npos is itself an answer, npos - 1 stands for "unknown".
size_t Finder::remembered(Memo& m, size_t from) const {
  if (m.from != npos && from >= m.from && (m.at == npos || from <= m.at))
    return m.at;
  return npos - 1;  // not remembered
}

size_t Finder::Find(char c, size_t from) {
  Memo& m = bytes_[static_cast<unsigned char>(c)];
  if (size_t at = remembered(m, from); at != npos - 1) return at;
  size_t at = npos;
  if (from < text_.size()) {
    const void* p =
        std::memchr(text_.data() + from, c, text_.size() - from);
    if (p) at = static_cast<const char*>(p) - text_.data();
  }
  m = {from, at};
  return at;
}

size_t Finder::Find(Closing which, size_t from) {
  static constexpr std::string_view kTexts[] = {"-->", "?>", "]]>", "--"};
  Memo& m = closings_[static_cast<int>(which)];
  if (size_t at = remembered(m, from); at != npos - 1) return at;
  const size_t at =
      from < text_.size() ? text_.find(kTexts[static_cast<int>(which)], from)
                          : npos;
  m = {from, at};
  return at;
}

size_t Finder::FindUnescaped(char c, size_t from) {
  // All characters but the first three share slot 3, so only one other character may be asked for
  // on a Finder; a second would get the first one's memo.
  const int slot = c == '"' ? 0 : c == '\'' ? 1 : c == '(' ? 2 : 3;
  Memo& m = unescaped_[slot];
  if (size_t at = remembered(m, from); at != npos - 1) return at;
  size_t found = npos;
  for (size_t at = Find(c, from); at != npos; at = Find(c, at + 1)) {
    // Counts the backslashes before at, no further back than from. An even run pairs off and
    // leaves c unescaped; an odd one escapes it.
    size_t run = 0;
    while (at - run > from && text_[at - run - 1] == '\\') ++run;
    if (run % 2 == 0) {
      found = at;
      break;
    }
  }
  m = {from, found};
  return found;
}

// Gives the kind of HTML block, 1 to 7, that starts at line[pos], or 0. Kinds 1 to 6 need only an
// opening piece, while kind 7 needs a complete tag with nothing but blanks after it: "<b>" gives
// 7, "<b>x" gives 0. Callers clear allowKind7 where CommonMark forbids that kind, as within a
// paragraph.
int HtmlBlockStart(std::string_view line, size_t pos, bool allowKind7) {
  if (pos + 1 >= line.size() || line[pos] != '<') return 0;
  const auto endsName = [&](size_t at) {
    // Keeps "<prefix>" from passing for "<pre". The line's end counts as well, so a bare "<div"
    // opens a block.
    return at >= line.size() || line[at] == ' ' || line[at] == '\t' ||
           line[at] == '>';
  };
  for (std::string_view name : {"script", "pre", "style"}) {
    if (StartsWithFolded(line, pos + 1, name) &&
        endsName(pos + 1 + name.size()))
      return 1;
  }
  const std::string_view rest = line.substr(pos);
  if (rest.starts_with("<!--")) return 2;
  if (rest.starts_with("<?")) return 3;
  if (rest.size() >= 3 && rest[1] == '!' && rest[2] >= 'A' && rest[2] <= 'Z')
    return 4;
  if (rest.starts_with("<![CDATA[")) return 5;
  const size_t nameStart = pos + (line[pos + 1] == '/' ? 2 : 1);
  const size_t nameEnd = TagNameEnd(line, nameStart);
  if (nameEnd > nameStart &&
      IsBlockTag(line.substr(nameStart, nameEnd - nameStart))) {
    if (endsName(nameEnd) || (line.substr(nameEnd).starts_with("/>")))
      return 6;
  }
  if (!allowKind7) return 0;
  size_t end = OpenTagEnd(line, pos, nullptr);
  if (end == npos) end = ClosingTagEnd(line, pos);
  return end != npos && OnlyBlanksFrom(line, end) ? 7 : 0;
}

// Looks for the end marker of a block in line from pos on. Kinds 6 and 7 have none and give false:
// in CommonMark a blank line ends them, which is left to the caller.
bool HtmlBlockEnds(int kind, std::string_view line, size_t pos) {
  const std::string_view rest = line.substr(std::min(pos, line.size()));
  switch (kind) {
    case 1:
      for (size_t at = rest.find("</"); at != npos; at = rest.find("</", at + 2)) {
        for (std::string_view name : {"script>", "pre>", "style>"}) {
          if (StartsWithFolded(rest, at + 2, name)) return true;
        }
      }
      return false;
    case 2:
      return rest.find("-->") != npos;
    case 3:
      return rest.find("?>") != npos;
    case 4:
      return rest.find('>') != npos;
    case 5:
      return rest.find("]]>") != npos;
    default:
      return false;
  }
}

// Gives the length of the tag, comment, instruction, CDATA section or declaration at pos, or 0.
// The caller must have seen "<" at pos, as not every branch checks it.
size_t ScanInlineHtml(Finder& finder, size_t pos) {
  const std::string_view s = finder.Text();
  if (pos + 1 >= s.size()) return 0;
  const char c = s[pos + 1];
  if (IsAlpha(c)) {
    const size_t end = OpenTagEnd(s, pos, &finder);
    return end == npos ? 0 : end - pos;
  }
  if (c == '/') {
    const size_t end = ClosingTagEnd(s, pos);
    return end == npos ? 0 : end - pos;
  }
  if (c == '?') {
    // Starting at pos + 2 keeps the opening "?" from also serving as the closing one in "<?>".
    const size_t end = finder.Find(Finder::Closing::kInstruction, pos + 2);
    return end == npos ? 0 : end + 2 - pos;
  }
  if (c != '!') return 0;
  const std::string_view rest = s.substr(pos);
  if (rest.starts_with("<!--")) {
    // No text beginning with ">" or "->", holding "--" or ending in "-".
    if (rest.starts_with("<!---->")) return 7;
    const size_t text = pos + 4;
    if (text < s.size() && s[text] == '>') return 0;
    if (s.substr(text).starts_with("->")) return 0;
    // The first "--" must be the closing one. In "<!-- a -->" it lies at 7, giving length 10; in
    // "<!-- a -- b -->" and "<!-- a --->" no ">" follows it, giving 0.
    const size_t dashes = finder.Find(Finder::Closing::kDashes, text);
    if (dashes == npos || dashes + 2 >= s.size() || s[dashes + 2] != '>')
      return 0;
    return dashes + 3 - pos;
  }
  if (rest.starts_with("<![CDATA[")) {
    const size_t end = finder.Find(Finder::Closing::kCdata, pos + 9);
    return end == npos ? 0 : end + 3 - pos;
  }
  // A declaration: "<!", capital letters, white space, anything but ">".
  size_t i = pos + 2;
  while (i < s.size() && s[i] >= 'A' && s[i] <= 'Z') ++i;
  if (i == pos + 2 || i >= s.size() || !IsTagSpace(s[i])) return 0;
  const size_t end = finder.Find('>', i);
  return end == npos ? 0 : end + 1 - pos;
}

// Gives the length of the autolink at pos with both its brackets, or 0, leaving destination
// untouched. What fails as a URI is still tried as an address. s may not view into destination,
// which is overwritten before s is copied.
size_t ScanAutolink(std::string_view s, size_t pos, std::string* destination) {
  // A URI: a scheme of 2 to 32 characters, ":", no white space, "<" or ">".
  size_t i = pos + 1;
  if (i < s.size() && IsAlpha(s[i])) {
    size_t j = i + 1;
    while (j < s.size() && j - i < 32 &&
           (IsAlnum(s[j]) || s[j] == '+' || s[j] == '.' || s[j] == '-'))
      ++j;
    if (j - i >= 2 && j < s.size() && s[j] == ':') {
      size_t k = j + 1;
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and non-ASCII
      // text would end the URI.
      while (k < s.size() && static_cast<unsigned char>(s[k]) > 0x20 &&
             s[k] != '<' && s[k] != '>')
        ++k;
      if (k < s.size() && s[k] == '>') {
        destination->clear();
        AppendDecoded(*destination, s.substr(i, k - i));
        return k + 1 - pos;
      }
    }
  }
  // An address: user@host, the host's labels of letters, digits and "-".
  size_t j = i;
  while (j < s.size() && IsEmailByte(s[j])) ++j;
  if (j == i || j >= s.size() || s[j] != '@') return 0;
  size_t k = j + 1;
  for (;;) {
    const size_t label = k;
    while (k < s.size() && k - label < 63 && (IsAlnum(s[k]) || s[k] == '-')) ++k;
    // A label has 1 to 63 bytes and no "-" at either end. A 64th letter stops the loop above and,
    // being neither "." nor ">", makes the scan fail.
    if (k == label || s[label] == '-' || s[k - 1] == '-') return 0;
    if (k < s.size() && s[k] == '.') {
      ++k;
      continue;
    }
    break;
  }
  if (k >= s.size() || s[k] != '>') return 0;
  destination->assign("mailto:");
  AppendDecoded(*destination, s.substr(i, k - i));
  return k + 1 - pos;
}

}  // namespace scribbet::markdown
