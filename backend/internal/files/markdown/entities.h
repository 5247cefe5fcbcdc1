#pragma once

// Character references of HTML as Markdown text holds them: "&amp;",
// "&#35;", "&#x1F600;".

#include <cstddef>
#include <string>
#include <string_view>

namespace scribbet::markdown {

// The length of the character reference at the start of s ("&" through
// ";"), its characters appended to out; 0, appending nothing, when s does
// not begin with one. A numeric reference of zero, past U+10FFFF or to a
// surrogate stands for U+FFFD.
size_t ReadEntity(std::string_view s, std::string& out);

// s with every character reference replaced by its characters.
void AppendDecoded(std::string& out, std::string_view s);

}  // namespace scribbet::markdown
