/*
 * Turns the text of a link into a name that can be looked up among the folder's files, by string
 * work alone: nothing here touches the disk or shares state. A wikilink's target is cut to its
 * path by ReadWikiTarget. A Markdown destination passes through ReadDestination, and the path it
 * gives is for ResolveRelative, which joins it to the linking document's folder and decodes it
 * segment by segment. The helpers that return a string_view point into their argument, so the
 * caller's text must outlive the result.
 */
#include "backend/internal/files/link_names.h"

#include <utf8proc.h>

#include <vector>

#include "backend/platform/base/text/ascii.h"
#include "backend/platform/base/text/utf8.h"

namespace scribbet::files {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Setting bit 0x20 folds "A" onto "a"; the neighbours "@" and "[" become 0x60 and 0x7B, just
// outside the range.
bool IsLetter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

bool EndsWithMd(std::string_view s) {
  return s.size() >= 3 && s[s.size() - 3] == '.' &&
         (s[s.size() - 2] | 0x20) == 'm' && (s[s.size() - 1] | 0x20) == 'd';
}

// A scheme: a letter, then letters, digits, "+", "." and "-", then ":".
bool HasScheme(std::string_view s) {
  if (s.empty() || !IsLetter(s[0])) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ':') return true;
    // A "/" ends the search here, so "a/b:c" is a path, while "mailto:x" has a scheme.
    if (!IsLetter(c) && !(c >= '0' && c <= '9') && c != '+' &&
        c != '.' && c != '-')
      return false;
  }
  return false;
}

}  // namespace

std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
      ++i;
      continue;
    }
    base::text::Rune r = base::text::DecodeNonAscii(text.substr(i));
    // A byte that starts no valid sequence is copied alone, and reading resumes at the very next
    // byte.
    if (!r.valid) {
      out += text[i];
      ++i;
      continue;
    }
    // The lower-case form may take fewer or more bytes than the original, so offsets into text do
    // not hold for the result.
    base::text::AppendRune(
        out, static_cast<char32_t>(
                 utf8proc_tolower(static_cast<utf8proc_int32_t>(r.value))));
    i += r.size;
  }
  return out;
}

std::string_view LastSegment(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view FolderOf(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view()
                                         : name.substr(0, slash);
}

std::string_view WithoutMd(std::string_view name) {
  return EndsWithMd(name) ? name.substr(0, name.size() - 3) : name;
}

std::optional<WikiTarget> ReadWikiTarget(std::string_view target) {
  std::string_view t = Trim(target);
  WikiTarget out;
  // Noted before the slashes are removed, since afterwards nothing tells "/B" from "B".
  out.whole = !t.empty() && t.front() == '/';
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  // Another extension than ".md" (a dot, then no dot or "/" to the end)
  // names a file of any kind.
  const std::string_view last = LastSegment(t);
  const size_t dot = last.rfind('.');
  // A dot at the very end starts no extension, so "etc." names a document; "plan.pdf" and "v1.2"
  // name files by their whole last segment.
  const bool extension = dot != std::string_view::npos && dot + 1 < last.size();
  out.document = !extension || EndsWithMd(t);
  out.path = out.document ? WithoutMd(t) : t;
  return out;
}

Destination ReadDestination(std::string_view destination, std::string* path) {
  // Tabs and line ends are no part of an address.
  std::string d;
  std::string_view v = destination;
  if (v.find_first_of("\t\n\r") != std::string_view::npos) {
    for (char c : destination) {
      if (c != '\t' && c != '\n' && c != '\r') d += c;
    }
    v = d;
  }
  v = Trim(v);
  // Tested on the whole trimmed text, before "#" and "?" are cut; "//host/B.md" would otherwise
  // pass for a path from the top.
  if (HasScheme(v) || v.starts_with("//")) return Destination::kElsewhere;
  const size_t hash = v.find('#');
  if (hash != std::string_view::npos) v = v.substr(0, hash);
  const size_t query = v.find('?');
  if (query != std::string_view::npos) v = v.substr(0, query);
  // Also reached by a query alone, such as "?x=1".
  if (v.empty()) return Destination::kAnchor;
  // A copy, because v may point into d, which ends with this call.
  if (path != nullptr) path->assign(v);
  return Destination::kPath;
}

std::string PercentDecoded(std::string_view segment) {
  if (segment.find('%') == std::string_view::npos) return std::string(segment);
  // The byte that the escape at i spells, or -1 when there is none: "%C3" gives 0xC3, while a "%4"
  // that ends the segment stays literal.
  const auto escape = [&](size_t i) -> int {
    if (segment[i] != '%' || i + 2 >= segment.size()) return -1;
    const int hi = base::text::HexDigitValue(segment[i + 1]);
    const int lo = base::text::HexDigitValue(segment[i + 2]);
    return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
  };
  std::string whole;
  for (size_t i = 0; i < segment.size(); ++i) {
    const int b = escape(i);
    if (b < 0) {
      whole += segment[i];
    } else {
      whole += static_cast<char>(b);
      i += 2;
    }
  }
  if (base::text::ValidUtf8(whole)) return whole;
  std::string ascii;
  // The second pass starts again from the original text: "%20%FF" becomes a space followed by the
  // literal "%FF".
  for (size_t i = 0; i < segment.size(); ++i) {
    const int b = escape(i);
    if (b >= 0 && b < 0x80) {
      ascii += static_cast<char>(b);
      i += 2;
    } else {
      ascii += segment[i];
    }
  }
  return ascii;
}

std::optional<std::string> ResolveRelative(std::string_view path,
                                           std::string_view from) {
  std::vector<std::string> segments;
  // A relative path starts from the linking document's folders: "../B.md" from "a/x/n.md" starts
  // with a and x, drops x and gives "a/B.md".
  if (!path.starts_with('/')) {
    std::string_view folder = FolderOf(from);
    while (!folder.empty()) {
      const size_t slash = folder.find('/');
      segments.emplace_back(folder.substr(0, slash));
      if (slash == std::string_view::npos) break;
      folder.remove_prefix(slash + 1);
    }
  }
  while (!path.empty()) {
    const size_t slash = path.find('/');
    // Decoding comes after the split at "/", so "%2F" never separates segments, but before the
    // tests below, so "%2E%2E" counts as "..".
    const std::string s = PercentDecoded(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view()
                                           : path.substr(slash + 1);
    // Empty segments come from a leading, doubled or final "/"; skipping them makes "a//b" the
    // same as "a/b".
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (segments.empty()) return std::nullopt;
      segments.pop_back();
      continue;
    }
    segments.push_back(s);
  }
  std::string out;
  for (const std::string& s : segments) {
    if (!out.empty()) out += '/';
    out += s;
  }
  // Empty when the path leads to the top folder itself, as ".." does from "a/n.md".
  return out;
}

}  // namespace scribbet::files
