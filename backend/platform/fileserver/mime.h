#pragma once

// Content types by file name extension: a fixed table first, then the host's
// mime.types database, loaded once at the first lookup that needs it.

#include <string>
#include <string_view>
#include <unordered_map>

namespace scribbet::fileserver {

// Extension (with its dot) -> content type.
using MimeMap = std::unordered_map<std::string, std::string>;

// The extension of a file name: the last element's text from its last "."
// on, or empty text when it has none (".env" is its own extension).
std::string_view Ext(std::string_view name);

// The content type for ext (".js"), tried unchanged and then in lower case,
// in the fixed table and then in the host database; empty text if unknown.
// Safe from any thread.
std::string TypeByExtension(std::string_view ext);

// Adds the entries of one mime.types file ("type ext ext ...", "#" starts a
// comment) to exact and lower, keyed by extension unchanged and lower-cased.
// A later entry for the same extension wins; lines whose type is not a valid
// "type/subtype" are skipped. text/* types get "; charset=utf-8".
void ParseMimeTypes(std::string_view content, MimeMap& exact, MimeMap& lower);

}  // namespace scribbet::fileserver
