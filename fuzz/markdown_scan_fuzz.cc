// The scan of a note's links, tags and headings: every place lies inside
// the text, on the line it names; texts keep their bounds; a tag of the
// text begins at a "#"; a scan with smaller limits keeps what the full one
// found, cut exactly when a list is longer; scanning is the same each time
// (its buffers are kept between scans); the index's packed form agrees
// with it. An input whose first byte is odd is also
// scanned repeated to 32 KB, so that work growing faster than the text
// meets the timeout.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/files/link_names.h"
#include "backend/internal/files/markdown/front_matter.h"
#include "backend/internal/files/markdown/scan.h"
#include "backend/internal/files/note_scan.h"
#include "fuzz/check.h"

namespace markdown = scribbet::markdown;
using scribbet::fuzz::AsText;

namespace {

constexpr size_t kAmplified = 32 * 1024;

// Characters, counted as their lead bytes: a text cut to n characters has
// at most n of them, whether or not it is UTF-8.
size_t Chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The offsets of the text's line feeds.
std::vector<size_t> LineFeeds(std::string_view text) {
  std::vector<size_t> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') out.push_back(i);
  }
  return out;
}

void CheckPlace(std::string_view text, const std::vector<size_t>& feeds,
                const markdown::Place& p) {
  FUZZ_CHECK(p.lineStart <= p.start && p.start <= p.end && p.end <= p.lineEnd);
  FUZZ_CHECK(p.lineEnd <= text.size());
  FUZZ_CHECK(p.lineStart == 0 || text[p.lineStart - 1] == '\n');
  // The line's end: its line feed, a carriage return before one or at the
  // end of the text, or that end; no line feed inside.
  const std::string_view line = text.substr(p.lineStart, p.lineEnd - p.lineStart);
  FUZZ_CHECK(line.find('\n') == std::string_view::npos);
  const std::string_view rest = text.substr(p.lineEnd);
  FUZZ_CHECK(rest.empty() || rest[0] == '\n' || rest.starts_with("\r\n") || rest == "\r");
  const size_t before = static_cast<size_t>(
      std::lower_bound(feeds.begin(), feeds.end(), p.lineStart) - feeds.begin());
  FUZZ_CHECK(p.line == before + 1);
}

bool SameLinks(const markdown::Scan& a, size_t ai, const markdown::Scan& b, size_t bi) {
  const markdown::Link& x = a.links[ai];
  const markdown::Link& y = b.links[bi];
  return x.wiki == y.wiki && x.image == y.image && x.definition == y.definition &&
         a.Of(x.target) == b.Of(y.target) && a.Of(x.fragment) == b.Of(y.fragment) &&
         a.Of(x.text) == b.Of(y.text) && x.place.start == y.place.start &&
         x.place.end == y.place.end && x.place.line == y.place.line;
}

bool SameTags(const markdown::Scan& a, size_t ai, const markdown::Scan& b, size_t bi) {
  return a.Of(a.tags[ai].tag) == b.Of(b.tags[bi].tag) &&
         a.tags[ai].place.start == b.tags[bi].place.start;
}

bool SameHeadings(const markdown::Scan& a, size_t ai, const markdown::Scan& b, size_t bi) {
  return a.headings[ai].level == b.headings[bi].level &&
         a.Of(a.headings[ai].text) == b.Of(b.headings[bi].text) &&
         a.headings[ai].line == b.headings[bi].line;
}

// Whether the n entries of a are found in b's m in the same order (each
// once); with front, as b's first n.
template <class Same>
bool Among(size_t n, size_t m, bool front, Same same) {
  size_t j = 0;
  for (size_t i = 0; i < n; ++i, ++j) {
    while (!front && j < m && !same(i, j)) ++j;
    if (j == m || !same(i, j)) return false;
  }
  return true;
}

// Whether a scan with smaller limits kept what the full one found: links
// and tags among the full scan's, in the same order (which ones a limit
// keeps is the first found, not always the first in the text); headings
// its first.
bool KeptOf(const markdown::Scan& small, const markdown::Scan& full) {
  return Among(small.links.size(), full.links.size(), false,
               [&](size_t i, size_t j) { return SameLinks(small, i, full, j); }) &&
         Among(small.tags.size(), full.tags.size(), false,
               [&](size_t i, size_t j) { return SameTags(small, i, full, j); }) &&
         Among(small.headings.size(), full.headings.size(), true,
               [&](size_t i, size_t j) { return SameHeadings(small, i, full, j); });
}

bool Same(const markdown::Scan& a, const markdown::Scan& b) {
  return a.links.size() == b.links.size() && a.tags.size() == b.tags.size() &&
         a.headings.size() == b.headings.size() && a.truncated == b.truncated &&
         Among(a.links.size(), b.links.size(), true,
               [&](size_t i, size_t j) { return SameLinks(a, i, b, j); }) &&
         Among(a.tags.size(), b.tags.size(), true,
               [&](size_t i, size_t j) { return SameTags(a, i, b, j); }) &&
         Among(a.headings.size(), b.headings.size(), true,
               [&](size_t i, size_t j) { return SameHeadings(a, i, b, j); });
}

void CheckScan(std::string_view text, const markdown::ScanLimits& limits,
               const markdown::Scan& s) {
  const std::vector<size_t> feeds = LineFeeds(text);
  FUZZ_CHECK(s.links.size() <= limits.maxLinks);
  FUZZ_CHECK(s.tags.size() <= limits.maxTags);
  FUZZ_CHECK(s.headings.size() <= limits.maxHeadings);
  for (const markdown::Link& l : s.links) {
    CheckPlace(text, feeds, l.place);
    FUZZ_CHECK(s.Of(l.target).size() <= limits.targetBytes);
    FUZZ_CHECK(s.Of(l.fragment).size() <= limits.targetBytes);
    FUZZ_CHECK(Chars(s.Of(l.text)) <= limits.textChars);
    FUZZ_CHECK(!(l.wiki && l.definition));
  }
  const size_t from = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const size_t inFrontMatter = markdown::ReadFrontMatter(text, from).tags.size();
  for (size_t i = 0; i < s.tags.size(); ++i) {
    const markdown::Tag& t = s.tags[i];
    const std::string_view tag = s.Of(t.tag);
    FUZZ_CHECK(!tag.empty());
    CheckPlace(text, feeds, t.place);
    // The front matter's are as its list gives them ("b c" among them).
    if (i < inFrontMatter) continue;
    FUZZ_CHECK(tag.find_first_of(" \t\r\n#") == std::string_view::npos);
    // A tag of the text begins with a "#" written as such (one escaped
    // or spelled as a character reference opens none).
    FUZZ_CHECK(text[t.place.start] == '#');
    FUZZ_CHECK(t.place.end > t.place.start);
  }
  for (const markdown::Heading& h : s.headings) {
    FUZZ_CHECK(h.level >= 1 && h.level <= 6);
    FUZZ_CHECK(h.line >= 1);
    FUZZ_CHECK(Chars(s.Of(h.text)) <= limits.textChars);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = AsText(data, size);
  const markdown::ScanLimits limits;
  const markdown::Scan full = markdown::ScanMarkdown(text, limits);
  CheckScan(text, limits, full);

  // Smaller limits keep as many of the same as they let, and say so
  // exactly when a list was longer.
  markdown::ScanLimits small;
  small.maxLinks = 2;
  small.maxTags = 2;
  small.maxHeadings = 2;
  const markdown::Scan cut = markdown::ScanMarkdown(text, small);
  CheckScan(text, small, cut);
  FUZZ_CHECK(KeptOf(cut, full));
  FUZZ_CHECK(cut.links.size() == std::min<size_t>(2, full.links.size()));
  FUZZ_CHECK(cut.tags.size() == std::min<size_t>(2, full.tags.size()));
  FUZZ_CHECK(cut.headings.size() == std::min<size_t>(2, full.headings.size()));
  FUZZ_CHECK(cut.truncated == (full.truncated || full.links.size() > 2 ||
                               full.tags.size() > 2 || full.headings.size() > 2));

  // Another text scanned in between leaves nothing behind.
  markdown::ScanMarkdown(text.substr(0, size / 2));
  FUZZ_CHECK(Same(markdown::ScanMarkdown(text, limits), full));

  // The index's packed form: the same links and tags, each tag with its
  // lower case.
  const scribbet::files::NoteScan note = scribbet::files::ScanNote(text);
  FUZZ_CHECK(note.links.size() == full.links.size());
  FUZZ_CHECK(note.tags.size() == full.tags.size());
  FUZZ_CHECK(note.headings.size() == full.headings.size());
  for (size_t i = 0; i < note.tags.size(); ++i) {
    FUZZ_CHECK(note.Of(note.tags[i].tag) == full.Of(full.tags[i].tag));
    FUZZ_CHECK(note.Of(note.tags[i].lower) ==
               scribbet::files::LowerCase(note.Of(note.tags[i].tag)));
  }
  for (size_t i = 0; i < note.links.size(); ++i) {
    FUZZ_CHECK(note.Of(note.links[i].target) == full.Of(full.links[i].target));
    FUZZ_CHECK(note.links[i].place.start == full.links[i].place.start);
  }

  if (size > 0 && (data[0] & 1) != 0) {
    std::string many;
    many.reserve(kAmplified + size);
    while (many.size() < kAmplified) many.append(text);
    CheckScan(many, limits, markdown::ScanMarkdown(many, limits));
  }
  return 0;
}
