/*
 * Measures the parts of a link at a given position and turns a raw destination into the one it
 * leads to. The scanners return lengths counted from pos with the delimiters included, and copy
 * nothing: labels and destinations come back as views into the caller's text. ScanDestination
 * alone reports failure as npos, because an empty destination is a match of length 0.
 */
#include "backend/internal/files/markdown/link_syntax.h"

#include "backend/internal/files/markdown/entities.h"

namespace scribbet::markdown {

namespace {

constexpr size_t npos = std::string_view::npos;

// Parentheses a destination may nest.
constexpr int kMaxParens = 32;

}  // namespace

size_t ScanLabel(std::string_view s, size_t pos, std::string_view* inner) {
  if (pos >= s.size() || s[pos] != '[') return 0;
  size_t i = pos + 1;
  // The bound is inclusive so that the "]" after exactly 999 bytes is still seen: with pos 0 it
  // stands at index 1000.
  while (i < s.size() && i - pos - 1 <= kMaxLabelBytes) {
    const char c = s[i];
    if (c == '[') return 0;
    if (c == ']') {
      *inner = s.substr(pos + 1, i - pos - 1);
      return i + 1 - pos;
    }
    i += c == '\\' && i + 1 < s.size() && IsAsciiPunctuation(s[i + 1]) ? 2 : 1;
  }
  return 0;
}

size_t ScanDestination(std::string_view s, size_t pos, std::string_view* raw) {
  size_t i = pos;
  if (i < s.size() && s[i] == '<') {
    for (++i; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '>') {
        *raw = s.substr(pos + 1, i - pos - 1);
        return i + 1 - pos;
      }
      if (c == '\n' || c == '<') return npos;
      if (c == '\\' && i + 1 < s.size() && IsAsciiPunctuation(s[i + 1])) ++i;
    }
    return npos;
  }
  int depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size() && IsAsciiPunctuation(s[i + 1])) {
      i += 2;
    } else if (c == '(') {
      if (++depth > kMaxParens) return npos;
      ++i;
    } else if (c == ')') {
      // With no parenthesis open, this one belongs to the link around the destination: "l(m)n)"
      // gives "l(m)n", length 5.
      if (depth == 0) break;
      --depth;
      ++i;
    } else if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      break;
    } else {
      ++i;
    }
  }
  // Parentheses left open at the end are taken as they stand.
  *raw = s.substr(pos, i - pos);
  return i - pos;
}

size_t ScanTitle(Finder& f, size_t pos) {
  const std::string_view s = f.Text();
  if (pos >= s.size()) return 0;
  const char open = s[pos];
  size_t close;
  if (open == '"' || open == '\'') {
    close = f.FindUnescaped(open, pos + 1);
  } else if (open == '(') {
    close = f.FindUnescaped(')', pos + 1);
    // No other parenthesis may stand inside it unescaped.
    const size_t inner = f.FindUnescaped('(', pos + 1);
    // npos is the largest size_t, so this also rejects a "(" when no ")" follows, and passes when
    // there is no inner "(".
    if (inner < close) return 0;
  } else {
    return 0;
  }
  return close == npos ? 0 : close + 1 - pos;
}

void AppendUnescaped(std::string& out, std::string_view s) {
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size() && IsAsciiPunctuation(s[i + 1])) {
      out.append(s.substr(from, i - from));
      out += s[i + 1];
      // Steps over the escaped character too, so "\&amp;" yields the text "&amp;" and is not read
      // as a reference.
      from = ++i + 1;
    } else if (c == '&') {
      out.append(s.substr(from, i - from));
      const size_t n = ReadEntity(s.substr(i), out);
      if (n == 0) {
        out += '&';
        from = i + 1;
      } else {
        // The loop's own ++i takes the last step past the reference.
        i += n - 1;
        from = i + 1;
      }
    }
  }
  out.append(s.substr(from));
}

std::string CleanDestination(std::string_view raw) {
  while (!raw.empty() && IsAsciiSpace(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && IsAsciiSpace(raw.back())) raw.remove_suffix(1);
  // Trimming came before decoding, so a space written as "&#32;" survives at either end.
  std::string out;
  out.reserve(raw.size());
  AppendUnescaped(out, raw);
  return out;
}

}  // namespace scribbet::markdown
