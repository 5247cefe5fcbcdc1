/*
 * Turns one document's text into a compact NoteScan. ScanNote has markdown::ScanMarkdown fill a
 * buffer reused on each thread, copies its strings as one block, then rebuilds links, tags and
 * headings as offsets into that block. On the way it classes what a link names and adds a
 * lower-case form for tags that need one.
 */
#include "backend/internal/files/note_scan.h"

#include "backend/internal/files/link_names.h"

namespace scribbet::files {

namespace {

// Bytes of the scan's buffers kept for the next document.
constexpr size_t kKeptBytes = 1 << 20;

// Whether text has no upper-case letter to lower: ASCII without one.
bool LowerAlready(std::string_view text) {
  // The cast matters where char is signed: the bytes of "é" would be negative and slip past the
  // 0x80 test. Any non-ASCII byte answers false, so "été" goes through LowerCase too.
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (u >= 'A' && u <= 'Z')) return false;
  }
  return true;
}

NoteScan::Span Keep(std::string& strings, std::string_view s) {
  // The offset is taken before the append: "food" added to 10 bytes gives {10, 4}.
  NoteScan::Span span{static_cast<uint32_t>(strings.size()),
                      static_cast<uint32_t>(s.size())};
  strings.append(s);
  return span;
}

}  // namespace

size_t NoteScan::Bytes() const {
  return sizeof(NoteScan) + strings.capacity() + links.capacity() * sizeof(Link) +
         tags.capacity() * sizeof(Tag) + headings.capacity() * sizeof(Heading);
}

NoteScan ScanNote(std::string_view text) {
  // The scan's buffers serve the next document on this thread; the note's
  // own lists are made to size.
  thread_local markdown::Scan scan;
  markdown::ScanMarkdown(text, {}, &scan);
  NoteScan out;
  out.truncated = scan.truncated;
  size_t lower = 0;
  for (const markdown::Tag& t : scan.tags) {
    // Lower case can take more bytes in UTF-8, hence the generous room.
    if (!LowerAlready(scan.Of(t.tag))) lower += t.tag.size * 4;
  }
  out.strings.reserve(scan.strings.size() + lower);
  // Copied whole and first, so the scan's offsets hold unchanged here; lower-case forms only go
  // behind them.
  out.strings = scan.strings;
  const auto span = [](markdown::Span s) { return NoteScan::Span{s.at, s.size}; };
  out.links.reserve(scan.links.size());
  for (const markdown::Link& l : scan.links) {
    NoteScan::Link link;
    link.wiki = l.wiki;
    link.image = l.image;
    link.place = l.place;
    link.target = span(l.target);
    link.fragment = span(l.fragment);
    link.text = span(l.text);
    const std::string_view target = out.Of(link.target);
    if (l.wiki) {
      if (!ReadWikiTarget(target)) link.names = NoteScan::Names::kSelf;
    } else {
      switch (ReadDestination(target, nullptr)) {
        case Destination::kPath:
          break;
        case Destination::kAnchor:
          link.names = NoteScan::Names::kSelf;
          break;
        case Destination::kElsewhere:
          link.names = NoteScan::Names::kElsewhere;
          break;
      }
    }
    out.links.push_back(link);
  }
  out.tags.reserve(scan.tags.size());
  for (const markdown::Tag& t : scan.tags) {
    NoteScan::Tag tag;
    tag.tag = span(t.tag);
    tag.lower = LowerAlready(out.Of(tag.tag))
                    ? tag.tag
                    : Keep(out.strings, LowerCase(out.Of(tag.tag)));
    tag.place = t.place;
    out.tags.push_back(tag);
  }
  out.headings.reserve(scan.headings.size());
  for (const markdown::Heading& h : scan.headings)
    out.headings.push_back({span(h.text), h.line, static_cast<uint8_t>(h.level)});
  // Kept long: what lower case left spare is given back.
  if (out.strings.capacity() > out.strings.size() + out.strings.size() / 4 + 64)
    out.strings.shrink_to_fit();
  // Past 1 MiB of strings or room for 16384 links (1048576 / 64) the buffers are dropped, so one
  // huge note does not hold memory on the thread.
  if (scan.strings.capacity() > kKeptBytes || scan.links.capacity() > kKeptBytes / 64)
    scan = markdown::Scan();
  return out;
}

}  // namespace scribbet::files
