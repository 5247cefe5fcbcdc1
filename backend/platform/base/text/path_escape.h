#pragma once

// Paths as a URL carries them (a Location header, a link): every byte other
// than ASCII letters, digits and - _ . ~ $ & + , / : ; = @ becomes "%XX"
// with upper-case hexadecimal digits, so that "/", ":" and the like keep
// their meaning and nothing else can be mistaken for syntax.

#include <string>
#include <string_view>

namespace scribbet::base::text {

void AppendEscapedPath(std::string& out, std::string_view path);
std::string EscapePath(std::string_view path);

}  // namespace scribbet::base::text
