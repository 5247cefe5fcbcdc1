#include "backend/internal/files/snippet.h"

#include <algorithm>
#include <vector>

#include "backend/internal/files/fold.h"

namespace scribbet::files {

std::string Snippet(std::string_view line, size_t hitStart, size_t hitEnd,
                    size_t maxChars) {
  hitEnd = std::min(hitEnd, line.size());
  hitStart = std::min(hitStart, hitEnd);
  // Where each character begins, and its length (0: a stray byte).
  struct Char {
    size_t at, len;
  };
  std::vector<Char> chars;
  chars.reserve(line.size());
  size_t first = 0, last = 0;  // the characters of the hit: [first, last)
  bool firstSet = false;
  for (size_t i = 0; i < line.size();) {
    size_t len = UTF8Length(line, i);
    if (!firstSet && i + (len == 0 ? 1 : len) > hitStart) {
      first = chars.size();
      firstSet = true;
    }
    if (i < hitEnd) last = chars.size() + 1;
    chars.push_back({i, len});
    i += len == 0 ? 1 : len;
  }
  if (!firstSet) first = chars.size();
  last = std::max(last, first);

  size_t begin = 0, end = chars.size();
  if (chars.size() > maxChars) {
    size_t hitChars = last - first;
    if (hitChars >= maxChars) {
      begin = first;
    } else {
      size_t before = (maxChars - hitChars) / 2;
      begin = first > before ? first - before : 0;
      begin = std::min(begin, chars.size() - maxChars);
    }
    end = begin + maxChars;
  }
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

}  // namespace scribbet::files
