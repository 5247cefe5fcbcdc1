#pragma once

// Classes of code points by their Unicode properties.

namespace scribbet::base::text {

// Whether r is printable: a letter, mark, number, punctuation or symbol by
// its general category, or the ASCII space. Other spaces, controls, format
// characters, private-use and unassigned code points, and values that are
// no scalar value are not.
bool IsPrint(char32_t r);

}  // namespace scribbet::base::text
