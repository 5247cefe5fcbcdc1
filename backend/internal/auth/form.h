#pragma once

// Fields of a form body (application/x-www-form-urlencoded), read as
// browsers read them: "+" is a space, a "%" with two hexadecimal digits is
// that byte, and every other byte is itself, so that a hand-made body such
// as "password=a b%" keeps its spaces and its "%".

#include <optional>
#include <string>
#include <string_view>

namespace scribbet::auth {

// The value of the first field called key, or nothing when the body has
// none.
std::optional<std::string> FormValue(std::string_view body,
                                     std::string_view key);

}  // namespace scribbet::auth
