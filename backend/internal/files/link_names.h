#pragma once

// How the names that links hold lead to the folder's files: a wikilink's
// target ("[[Maple syrup]]", "[[recipes/Pancakes#Batter]]", "[[/B]]",
// "[[plan.pdf]]") and a Markdown destination ("../b.md#x", "my%20note.md").
// The rules are the editor's: a target without another extension names a
// document by its name without ".md", with as much of its folder path as it
// needs (a leading "/": the whole path from the folder's top); a
// destination is a path relative to the linking document's folder ("/" at
// its start: the folder's top), each segment percent-decoded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scribbet::files {

// text in lower case, one code point at a time (Unicode's simple mapping);
// bytes that are not UTF-8 stay as they are.
std::string LowerCase(std::string_view text);

// The last segment of a path, after its last "/".
std::string_view LastSegment(std::string_view path);
// The folder of a name ("" at the top).
std::string_view FolderOf(std::string_view name);
// name without a last ".md" (in any case).
std::string_view WithoutMd(std::string_view name);

// What a wikilink's target names (path lies in the target read).
struct WikiTarget {
  std::string_view path;  // trimmed, no leading "/", no ".md" for a document
  bool whole = false;     // it began with "/": the path from the top
  bool document = false;  // it names a document (no other extension)
};
// Empty when the target names nothing (a link to a heading of the note
// itself, "[[#Heading]]").
std::optional<WikiTarget> ReadWikiTarget(std::string_view target);

enum class Destination {
  kPath,      // a path in the folder
  kAnchor,    // a place in the linking document itself ("#x", "")
  kElsewhere  // an address with a scheme ("https:", "mailto:") or a host
};
// What a Markdown link's destination leads to; for a path, the path
// without its "#" and "?" parts, as written, in *path (unless null).
Destination ReadDestination(std::string_view destination, std::string* path);

// A segment with its percent escapes read; when they do not spell UTF-8,
// only those of ASCII bytes are read and the others stay as written.
std::string PercentDecoded(std::string_view segment);

// The name that path (ReadDestination's) leads to from the document from:
// relative to its folder, "." and ".." segments read. Empty when it
// climbs above the folder's top.
std::optional<std::string> ResolveRelative(std::string_view path,
                                           std::string_view from);

}  // namespace scribbet::files
