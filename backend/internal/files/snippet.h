#pragma once

// The text of a matching line as a search result shows it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace scribbet::files {

// A part of a text, [start, end).
struct Range {
  size_t start = 0, end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// At most maxChars characters of line around the hit [hitStart, hitEnd)
// (byte offsets), the whole line when it is no longer: the hit as near the
// middle as the line's ends allow, or its first maxChars characters when it
// is longer itself. A character is a code point of valid UTF-8; a byte that
// is not one counts as one character and comes out as U+FFFD, so the result
// is valid UTF-8 and never cut inside a character. line may be a cut-out of
// a longer line, as long as it reaches maxChars characters past the hit on
// either side where the line does.
std::string Snippet(std::string_view line, size_t hitStart, size_t hitEnd,
                    size_t maxChars);

struct Shown {
  std::string text;
  // The hits within text, in UTF-16 code units (as JavaScript indexes a
  // string): each hit that overlaps the text, cut to it, widened to whole
  // characters.
  std::vector<Range> hits;
};

// Snippet around hits[0], with every hit of the line (byte offsets into
// line, in order and apart) placed in the text shown.
Shown SnippetWithHits(std::string_view line, const std::vector<Range>& hits,
                      size_t maxChars);

}  // namespace scribbet::files
