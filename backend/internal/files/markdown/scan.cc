/*
 * Turns a note's text into flat lists of links, tags and headings. Front matter is read first and
 * tells the block reader where to start; then the inlines of each leaf are read against one shared
 * set of definitions. Reading marks the definitions that links use, so the unused ones can be
 * listed only after the last leaf. Strings are copied into one buffer and referred to by Span,
 * which keeps the results independent of the working buffers that later calls on the same thread
 * use again.
 */
#include "backend/internal/files/markdown/scan.h"

#include <algorithm>
#include <utility>

#include "backend/internal/files/markdown/blocks.h"
#include "backend/internal/files/markdown/front_matter.h"
#include "backend/internal/files/markdown/inlines.h"

namespace scribbet::markdown {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Cuts s to at most bytes bytes, on a character's boundary.
void CutBytes(std::string& s, size_t bytes) {
  if (s.size() <= bytes) return;
  // s[end] is the first byte dropped; while it continues a character, the cut moves back to that
  // character's lead byte. Cutting "aé" (3 bytes) to 2 leaves "a".
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
}

// Cuts s to at most chars characters, on a character's boundary.
void CutChars(std::string& s, size_t chars) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Only lead bytes are counted, and the cut falls on the first character too many, so a string
    // of exactly chars characters stays whole.
    if (count++ == chars) {
      s.resize(i);
      return;
    }
  }
}

// The place of the bytes [start, end) of a leaf's text.
Place PlaceOf(const Blocks& blocks, const Leaf& leaf, size_t start, size_t end) {
  // From offsets in the leaf to offsets in the text that all leaves share, which is what
  // Origin::at counts in.
  start += leaf.begin;
  end += leaf.begin;
  const Origin& o = blocks.OriginOf(leaf, start);
  Place p;
  p.line = o.line;
  p.lineStart = o.lineStart;
  p.lineEnd = o.lineEnd;
  // The distance from the origin carries over to the source: with at 10 and source 25, start 13
  // lies at 28. Both ends are held to the line, so a link that runs on to further lines ends with
  // its first.
  p.start = std::min(o.source + static_cast<uint32_t>(start - o.at), o.lineEnd);
  p.end = std::min(p.start + static_cast<uint32_t>(end - start), o.lineEnd);
  return p;
}

// Bytes of a buffer kept for the next document.
constexpr size_t kKeptBytes = 1 << 20;

}  // namespace

Scan ScanMarkdown(std::string_view text, const ScanLimits& limits) {
  Scan scan;
  ScanMarkdown(text, limits, &scan);
  return scan;
}

void ScanMarkdown(std::string_view text, const ScanLimits& limits, Scan* out) {
  Scan& scan = *out;
  // Spans from an earlier scan into the same out mean nothing after this.
  scan.strings.clear();
  scan.links.clear();
  scan.tags.clear();
  scan.headings.clear();
  scan.truncated = false;
  // The mark is skipped by offset, not cut off, so places still count from the start of the whole
  // text.
  const size_t from = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  FrontMatter fm = ReadFrontMatter(text, from);
  for (FrontMatter::Tag& t : fm.tags) {
    // Tested before adding, so exactly maxTags tags do not count as truncated. The tags of the
    // text share this limit below.
    if (scan.tags.size() == limits.maxTags) {
      scan.truncated = true;
      break;
    }
    scan.tags.push_back({scan.Keep(t.tag), t.place});
  }
  thread_local Blocks blocks;
  ReadBlocks(text, fm.end, fm.nextLine, &blocks);

  thread_local Inlines inl;
  std::string cut;
  const auto keepCut = [&](std::string_view s, size_t bytes) {
    // CutBytes shortens in place, so the view is first copied into a buffer that all calls share.
    cut.assign(s);
    CutBytes(cut, bytes);
    return scan.Keep(cut);
  };
  for (const Leaf& leaf : blocks.leaves) {
    const bool heading = leaf.kind == Leaf::Kind::kHeading;
    ReadInlines(blocks.TextOf(leaf), blocks.definitions, limits.textChars,
                heading, &inl);
    if (heading) {
      // A heading over the limit is dropped, but its links and tags are still read below.
      if (scan.headings.size() == limits.maxHeadings) {
        scan.truncated = true;
      } else {
        scan.headings.push_back({leaf.level, scan.Keep(inl.text),
                                 blocks.OriginOf(leaf, leaf.begin).line});
      }
    }
    for (const InlineLink& l : inl.links) {
      if (scan.links.size() == limits.maxLinks) {
        scan.truncated = true;
        break;
      }
      Link link;
      link.wiki = l.wiki;
      link.image = l.image;
      link.target = keepCut(l.target, limits.targetBytes);
      link.fragment = keepCut(l.fragment, limits.targetBytes);
      link.text = scan.Keep(l.text);
      link.place = PlaceOf(blocks, leaf, l.start, l.end);
      scan.links.push_back(link);
    }
    for (const InlineTag& t : inl.tags) {
      if (scan.tags.size() == limits.maxTags) {
        scan.truncated = true;
        break;
      }
      scan.tags.push_back({scan.Keep(t.tag), PlaceOf(blocks, leaf, t.start, t.end)});
    }
  }
  // A definition that no link uses still names what it leads to.
  for (const Definition& d : blocks.definitions.All()) {
    // Set by ReadInlines in the loop above; such a definition is already listed through its link.
    if (d.used) continue;
    if (scan.links.size() == limits.maxLinks) {
      scan.truncated = true;
      break;
    }
    Link link;
    link.definition = true;
    link.target = keepCut(d.destination, limits.targetBytes);
    // The label comes uncut, unlike the texts of links, which ReadInlines has already held to
    // textChars.
    cut.assign(d.label);
    CutChars(cut, limits.textChars);
    link.text = scan.Keep(cut);
    link.place.line = d.origin.line;
    link.place.lineStart = d.origin.lineStart;
    link.place.lineEnd = d.origin.lineEnd;
    link.place.start = std::min(d.origin.source, d.origin.lineEnd);
    link.place.end = std::min(d.end, d.origin.lineEnd);
    scan.links.push_back(link);
  }
  // Serves links and tags alike. The sorts are stable, so entries with equal starts keep the order
  // in which they were added.
  const auto byStart = [](const auto& a, const auto& b) {
    return a.place.start < b.place.start;
  };
  // In order already, but for definitions no link uses.
  if (!std::is_sorted(scan.links.begin(), scan.links.end(), byStart))
    std::stable_sort(scan.links.begin(), scan.links.end(), byStart);
  if (!std::is_sorted(scan.tags.begin(), scan.tags.end(), byStart))
    std::stable_sort(scan.tags.begin(), scan.tags.end(), byStart);
  blocks.Trim(kKeptBytes);
}

}  // namespace scribbet::markdown
