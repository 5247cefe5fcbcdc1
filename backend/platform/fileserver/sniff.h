#pragma once

// Content sniffing after the WHATWG MIME Sniffing standard: the type that
// the leading bytes of a file show, for files whose name says nothing.

#include <cstddef>
#include <string_view>

namespace scribbet::fileserver {

// How many leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLen = 512;

// Classifies data (only its first kSniffLen bytes count): a recognised
// signature's type, "text/plain; charset=utf-8" when no binary data byte
// follows the leading white space, else "application/octet-stream".
// Never fails; the result is a static string.
std::string_view DetectContentType(std::string_view data);

}  // namespace scribbet::fileserver
