#include "backend/internal/files/link_resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/internal/files/note_scan.h"

namespace scribbet::files {
namespace {

Listing ListingOf(const std::vector<std::string>& names) {
  Listing l;
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  for (const std::string& n : sorted) {
    Entry e;
    e.name = n;
    e.document = IsDocumentName(n);
    l.files.push_back(e);
  }
  return l;
}

// Where each kind of target leads from a note, by the rules a reader
// expects; and every link that leads to a file carries that file's key,
// which finding backlinks relies on.
TEST(LinkResolverTest, Resolution) {
  const Listing listing = ListingOf(
      {"B.md", "a/B.md", "a/x/B.md", "c/B.md", "c/d/B.md", "a/note.md",
       "Maple Syrup.md", "z/maple syrup.md", "img/pic.png", "a/Pic.PNG",
       "deep/one/two/Only.md", "x/y.md", "x/Y.md", "caps/CASE.md", "café.md",
       "a b.md", "notes.txt", "xymd"});
  const LinkResolver names(listing);
  struct Case {
    std::string link;  // Markdown holding one link
    std::string from;
    std::string want;  // empty: unresolved
  };
  const Case cases[] = {
      // The same folder first, then the fewest folders, then name order.
      {"[[B]]", "a/note.md", "a/B.md"},
      {"[[B]]", "c/d/other.md", "c/d/B.md"},
      {"[[B]]", "q/other.md", "B.md"},
      {"[[B]]", "top.md", "B.md"},
      {"[[x/B]]", "top.md", "a/x/B.md"},
      {"[[d/B]]", "a/note.md", "c/d/B.md"},
      {"[[/B]]", "a/note.md", "B.md"},
      {"[[/x/B]]", "a/note.md", ""},
      {"[[B.md]]", "a/note.md", "a/B.md"},
      {"[[  B  ]]", "a/note.md", "a/B.md"},
      {"[[B|label]]", "a/note.md", "a/B.md"},
      {"[[B#Heading]]", "c/d/x.md", "c/d/B.md"},
      {"[[Only]]", "top.md", "deep/one/two/Only.md"},
      {"[[xymd]]", "top.md", "xymd"},
      // Case as written first, then ignored.
      {"[[Maple Syrup]]", "z/n.md", "Maple Syrup.md"},
      {"[[maple syrup]]", "top.md", "z/maple syrup.md"},
      {"[[MAPLE SYRUP]]", "top.md", "Maple Syrup.md"},
      {"[[case]]", "top.md", "caps/CASE.md"},
      {"[[CAFÉ]]", "top.md", "café.md"},
      {"[[y]]", "top.md", "x/y.md"},
      {"[[Y]]", "top.md", "x/Y.md"},
      // Other files by their whole name; a document is no file.
      {"[[pic.png]]", "top.md", "img/pic.png"},
      {"![[pic.PNG]]", "a/note.md", "a/Pic.PNG"},
      {"[[notes.txt]]", "top.md", "notes.txt"},
      {"[[note.png]]", "top.md", ""},
      {"[[Missing]]", "top.md", ""},
      {"[[#Heading]]", "a/note.md", "a/note.md"},
      // Markdown links: relative to the note, escapes decoded, case as a
      // fallback; addresses elsewhere lead nowhere, anchors to the note.
      {"[x](B.md)", "a/note.md", "a/B.md"},
      {"[x](../B.md#part)", "a/note.md", "B.md"},
      {"[x](/c/B.md)", "a/note.md", "c/B.md"},
      {"[x](./x/B.md?x=1)", "a/note.md", "a/x/B.md"},
      {"[x](a%20b.md)", "top.md", "a b.md"},
      {"[x](<a b.md>)", "top.md", "a b.md"},
      {"[x](caf%C3%A9.md)", "top.md", "café.md"},
      {"[x](caps/case.md)", "top.md", "caps/CASE.md"},
      {"![x](../img/pic.png)", "a/note.md", "img/pic.png"},
      {"[x][r]\n\n[r]: ../c/B.md", "a/note.md", "c/B.md"},
      {"[x](#heading)", "a/note.md", "a/note.md"},
      {"[x](../../B.md)", "a/note.md", ""},
      {"[x](https://example.org/B.md)", "a/note.md", ""},
      {"<mailto:x@y>", "a/note.md", ""},
      {"[x](//host/B.md)", "a/note.md", ""},
      {"[x](missing.md)", "a/note.md", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link + " from " + c.from);
    const NoteScan scan = ScanNote(c.link);
    ASSERT_EQ(scan.links.size(), 1u);
    const NoteScan::Link& link = scan.links[0];
    const std::optional<size_t> got = names.Resolve(scan, link, c.from);
    EXPECT_EQ(got ? std::string(names.Name(*got)) : "", c.want);
  }
}

TEST(LinkResolverTest, FitsTheNamesItWasMadeFrom) {
  const Listing a = ListingOf({"a.md", "b.md"});
  const LinkResolver names(a);
  EXPECT_TRUE(names.Fits(a));
  EXPECT_FALSE(names.Fits(ListingOf({"a.md", "c.md"})));
  EXPECT_FALSE(names.Fits(ListingOf({"a.md"})));
  Listing kinds = a;
  kinds.files[1].document = false;
  EXPECT_FALSE(names.Fits(kinds));
}

}  // namespace
}  // namespace scribbet::files
