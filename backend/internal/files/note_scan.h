#pragma once

// What a note's Markdown says of other notes: its links (wikilinks, inline
// links and images, reference definitions), its #tags and its headings, as
// CommonMark with GitHub's extensions reads the note: nothing in code
// spans, code blocks or HTML counts, and front matter is not Markdown
// (only its "tags:" are read).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scribbet::files {

struct NoteLink {
  enum class Kind { kWiki, kMarkdown };
  Kind kind = Kind::kWiki;
  // As written: a wikilink's target without its heading and label (empty
  // for [[#Heading]], a heading of the note itself), a Markdown link's
  // destination.
  std::string target;
  std::string heading;  // a wikilink's, after "#"
  std::string text;     // the label, or what the link shows
  int64_t line = 0;     // from 1
  std::string context;  // the line, without its ending (cut at 1000 bytes)
};

struct NoteTag {
  std::string tag;  // without "#"; nested ones hold "/"
  int64_t line = 0;
  std::string context;  // as NoteLink's
};

struct NoteHeading {
  int level = 0;  // 1 to 6
  std::string text;
  int64_t line = 0;
};

struct NoteScan {
  std::vector<NoteLink> links;  // in the order they stand
  std::vector<NoteTag> tags;
  std::vector<NoteHeading> headings;

  size_t Bytes() const;
};

// Scans text, a note's bytes.
//   Front matter: a first line "---" up to a line "---" or "...". Its
//     "tags:" (a flow list, a block list of "- " items, or one value with
//     commas between tags) are tags of the "tags:" line; the rest is
//     ignored.
//   Blocks: fenced and indented code blocks and HTML blocks are skipped;
//     ATX and setext headings give headings (their text as shown: markup
//     and code span backticks left out); block quotes and list items are
//     looked into.
//   Inline: code spans and raw HTML are skipped. [text](dest) and
//     ![alt](dest) give Markdown links, "[label]: dest" definitions too.
//     Wikilinks are "[[", a target, then "#heading" and "|label" as given,
//     "]]", on one line. A tag is "#" at the start of the text or after
//     white space or one of "([{,;", then letters, marks, digits, "_", "-"
//     and "/" (not only digits and punctuation); "/" at either end is
//     dropped. Tags in a link's text do not count.
NoteScan ScanNote(std::string_view text);

}  // namespace scribbet::files
