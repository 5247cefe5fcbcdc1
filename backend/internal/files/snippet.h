#pragma once

// The text of a matching line as a search result shows it.

#include <cstddef>
#include <string>
#include <string_view>

namespace scribbet::files {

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

}  // namespace scribbet::files
