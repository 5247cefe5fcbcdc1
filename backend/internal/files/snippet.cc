#include "backend/internal/files/snippet.h"

#include <algorithm>

#include "backend/platform/base/text/utf8.h"

namespace scribbet::files {

namespace {

// Where a character begins, its length (0: a stray byte) and its UTF-16
// length.
struct Char {
  size_t at, len;
  size_t units;
};

// The characters of line, and the window of at most maxChars of them
// around the hit: [*begin, *end).
std::vector<Char> Window(std::string_view line, size_t hitStart, size_t hitEnd,
                         size_t maxChars, size_t* begin, size_t* end) {
  hitEnd = std::min(hitEnd, line.size());
  hitStart = std::min(hitStart, hitEnd);
  std::vector<Char> chars;
  chars.reserve(line.size());
  size_t first = 0, last = 0;  // the characters of the hit: [first, last)
  bool firstSet = false;
  for (size_t i = 0; i < line.size();) {
    const base::text::Rune r = base::text::DecodeRune(line.substr(i));
    const size_t len = r.valid ? r.size : 0;
    if (!firstSet && i + (len == 0 ? 1 : len) > hitStart) {
      first = chars.size();
      firstSet = true;
    }
    if (i < hitEnd) last = chars.size() + 1;
    chars.push_back({i, len, r.valid && r.value >= 0x10000 ? 2u : 1u});
    i += len == 0 ? 1 : len;
  }
  if (!firstSet) first = chars.size();
  last = std::max(last, first);

  *begin = 0;
  *end = chars.size();
  if (chars.size() > maxChars) {
    size_t hitChars = last - first;
    if (hitChars >= maxChars) {
      *begin = first;
    } else {
      size_t before = (maxChars - hitChars) / 2;
      *begin = first > before ? first - before : 0;
      *begin = std::min(*begin, chars.size() - maxChars);
    }
    *end = *begin + maxChars;
  }
  return chars;
}

std::string Text(std::string_view line, const std::vector<Char>& chars,
                 size_t begin, size_t end) {
  std::string out;
  out.reserve(end > begin ? chars[end - 1].at + 4 - chars[begin].at : 0);
  for (size_t k = begin; k < end; ++k) {
    if (chars[k].len == 0) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(line.substr(chars[k].at, chars[k].len));
    }
  }
  return out;
}

}  // namespace

std::string Snippet(std::string_view line, size_t hitStart, size_t hitEnd,
                    size_t maxChars) {
  size_t begin = 0, end = 0;
  std::vector<Char> chars =
      Window(line, hitStart, hitEnd, maxChars, &begin, &end);
  return Text(line, chars, begin, end);
}

Shown SnippetWithHits(std::string_view line, const std::vector<Range>& hits,
                      size_t maxChars) {
  size_t begin = 0, end = 0;
  const Range first = hits.empty() ? Range{} : hits[0];
  std::vector<Char> chars =
      Window(line, first.start, first.end, maxChars, &begin, &end);
  Shown out{Text(line, chars, begin, end), {}};
  // One walk over the characters shown, the hits in order beside it.
  size_t units = 0, h = 0;
  Range open;
  bool inHit = false;
  for (size_t k = begin; k < end && h < hits.size(); ++k) {
    const size_t charEnd = chars[k].at + std::max<size_t>(chars[k].len, 1);
    while (h < hits.size() && !inHit) {
      if (hits[h].end <= chars[k].at || hits[h].start >= hits[h].end) {
        ++h;  // before this character: outside the text, or empty
        continue;
      }
      if (hits[h].start >= charEnd) break;  // starts further on
      open.start = units;
      inHit = true;
    }
    units += chars[k].units;
    if (inHit && (hits[h].end <= charEnd || k + 1 == end)) {
      open.end = units;
      out.hits.push_back(open);
      inHit = false;
      ++h;
    }
  }
  return out;
}

}  // namespace scribbet::files
