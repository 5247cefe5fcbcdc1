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
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
}

// Cuts s to at most chars characters, on a character's boundary.
void CutChars(std::string& s, size_t chars) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count++ == chars) {
      s.resize(i);
      return;
    }
  }
}

// The place of the bytes [start, end) of a leaf's text.
Place PlaceOf(const Leaf& leaf, size_t start, size_t end) {
  const Origin& o = leaf.OriginOf(start);
  Place p;
  p.line = o.line;
  p.lineStart = o.lineStart;
  p.lineEnd = o.lineEnd;
  p.start = std::min(o.source + static_cast<uint32_t>(start - o.at), o.lineEnd);
  p.end = std::min(p.start + static_cast<uint32_t>(end - start), o.lineEnd);
  return p;
}

}  // namespace

Scan ScanMarkdown(std::string_view text, const ScanLimits& limits) {
  Scan scan;
  const size_t from = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  FrontMatter fm = ReadFrontMatter(text, from);
  for (Tag& t : fm.tags) {
    if (scan.tags.size() == limits.maxTags) {
      scan.truncated = true;
      break;
    }
    scan.tags.push_back(std::move(t));
  }
  Blocks blocks = ReadBlocks(text, fm.end, fm.nextLine);

  Inlines inl;
  for (const Leaf& leaf : blocks.leaves) {
    const bool heading = leaf.kind == Leaf::Kind::kHeading;
    ReadInlines(leaf.text, blocks.definitions, limits.textChars, heading, &inl);
    if (heading) {
      if (scan.headings.size() == limits.maxHeadings) {
        scan.truncated = true;
      } else {
        scan.headings.push_back(
            {leaf.level, std::move(inl.text), leaf.origins.front().line});
      }
    }
    for (InlineLink& l : inl.links) {
      if (scan.links.size() == limits.maxLinks) {
        scan.truncated = true;
        break;
      }
      Link link;
      link.wiki = l.wiki;
      link.image = l.image;
      link.target = std::move(l.target);
      CutBytes(link.target, limits.targetBytes);
      link.fragment = std::move(l.fragment);
      CutBytes(link.fragment, limits.targetBytes);
      link.text = std::move(l.text);
      link.place = PlaceOf(leaf, l.start, l.end);
      scan.links.push_back(std::move(link));
    }
    for (InlineTag& t : inl.tags) {
      if (scan.tags.size() == limits.maxTags) {
        scan.truncated = true;
        break;
      }
      scan.tags.push_back({std::move(t.tag), PlaceOf(leaf, t.start, t.end)});
    }
  }
  // A definition that no link uses still names what it leads to.
  for (const Definition& d : blocks.definitions.All()) {
    if (d.used) continue;
    if (scan.links.size() == limits.maxLinks) {
      scan.truncated = true;
      break;
    }
    Link link;
    link.definition = true;
    link.target = d.destination;
    CutBytes(link.target, limits.targetBytes);
    link.text = d.label;
    CutChars(link.text, limits.textChars);
    link.place.line = d.origin.line;
    link.place.lineStart = d.origin.lineStart;
    link.place.lineEnd = d.origin.lineEnd;
    link.place.start = std::min(d.origin.source, d.origin.lineEnd);
    link.place.end = std::min(d.end, d.origin.lineEnd);
    scan.links.push_back(std::move(link));
  }
  const auto byStart = [](const auto& a, const auto& b) {
    return a.place.start < b.place.start;
  };
  std::stable_sort(scan.links.begin(), scan.links.end(), byStart);
  std::stable_sort(scan.tags.begin(), scan.tags.end(), byStart);
  return scan;
}

}  // namespace scribbet::markdown
