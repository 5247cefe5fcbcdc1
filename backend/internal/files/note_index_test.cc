#include "backend/internal/files/note_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/testing/support.h"

namespace scribbet::files {
namespace {

namespace fs = std::filesystem;

struct Folder {
  test::TempDir dir;
  void Put(const std::string& name, const std::string& content) {
    fs::create_directories(fs::path(dir / name).parent_path());
    test::WriteFile(dir / name, content);
  }
};

NoteLink Wiki(std::string target) {
  NoteLink l;
  l.kind = NoteLink::Kind::kWiki;
  l.target = std::move(target);
  return l;
}

NoteLink Markdown(std::string target) {
  NoteLink l;
  l.kind = NoteLink::Kind::kMarkdown;
  l.target = std::move(target);
  return l;
}

// Where each kind of target leads from a note, by the rules a reader
// expects.
TEST(NoteIndexTest, Resolution) {
  Folder f;
  for (const char* name :
       {"B.md", "a/B.md", "a/x/B.md", "c/B.md", "c/d/B.md", "a/note.md",
        "Maple Syrup.md", "z/maple syrup.md", "img/pic.png", "a/Pic.PNG",
        "deep/one/two/Only.md", "x/y.md", "x/Y.md", "caps/CASE.md", "café.md",
        "a b.md"})
    f.Put(name, "x");
  auto listing = Walk(f.dir.path());
  ASSERT_TRUE(listing.Ok());
  const SearchIndex::Scans none;
  NoteIndex index(*listing, none);
  struct Case {
    NoteLink link;
    std::string from;
    std::string want;  // empty: unresolved
  };
  const Case cases[] = {
      // The same folder first, then the fewest folders, then name order.
      {Wiki("B"), "a/note.md", "a/B.md"},
      {Wiki("B"), "c/d/other.md", "c/d/B.md"},
      {Wiki("B"), "q/other.md", "B.md"},
      {Wiki("B"), "top.md", "B.md"},
      {Wiki("x/B"), "top.md", "a/x/B.md"},
      {Wiki("d/B"), "a/note.md", "c/d/B.md"},
      {Wiki("/B"), "a/note.md", "B.md"},
      {Wiki("/x/B"), "a/note.md", ""},
      {Wiki("B.md"), "a/note.md", "a/B.md"},
      {Wiki("  B  "), "a/note.md", "a/B.md"},
      {Wiki("Only"), "top.md", "deep/one/two/Only.md"},
      // Case as written first, then ignored.
      {Wiki("Maple Syrup"), "z/n.md", "Maple Syrup.md"},
      {Wiki("maple syrup"), "top.md", "z/maple syrup.md"},
      {Wiki("MAPLE SYRUP"), "top.md", "Maple Syrup.md"},
      {Wiki("case"), "top.md", "caps/CASE.md"},
      {Wiki("CAFÉ"), "top.md", "café.md"},
      {Wiki("y"), "top.md", "x/y.md"},
      {Wiki("Y"), "top.md", "x/Y.md"},
      // Other files by their whole name; a document is no file.
      {Wiki("pic.png"), "top.md", "img/pic.png"},
      {Wiki("pic.PNG"), "a/note.md", "a/Pic.PNG"},
      {Wiki("note.png"), "top.md", ""},
      {Wiki("Missing"), "top.md", ""},
      {Wiki(""), "a/note.md", "a/note.md"},
      // Markdown links: relative to the note, escapes decoded, case as a
      // fallback; addresses and anchors stay unresolved.
      {Markdown("B.md"), "a/note.md", "a/B.md"},
      {Markdown("../B.md#part"), "a/note.md", "B.md"},
      {Markdown("/c/B.md"), "a/note.md", "c/B.md"},
      {Markdown("./x/B.md?x=1"), "a/note.md", "a/x/B.md"},
      {Markdown("a%20b.md"), "top.md", "a b.md"},
      {Markdown("caf%C3%A9.md"), "top.md", "café.md"},
      {Markdown("caps/case.md"), "top.md", "caps/CASE.md"},
      {Markdown("../img/pic.png"), "a/note.md", "img/pic.png"},
      {Markdown("../../B.md"), "a/note.md", ""},
      {Markdown("https://example.org/B.md"), "a/note.md", ""},
      {Markdown("mailto:x@y"), "a/note.md", ""},
      {Markdown("//host/B.md"), "a/note.md", ""},
      {Markdown("#heading"), "a/note.md", ""},
      {Markdown("missing.md"), "a/note.md", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.target + " from " + c.from);
    std::optional<std::string> got = index.Resolve(c.link, c.from);
    EXPECT_EQ(got.value_or(""), c.want);
  }
}

// The four answers over a small folder, byte for byte.
TEST(NoteIndexTest, Answers) {
  Folder f;
  f.Put("a.md",
        "---\ntags: [food]\n---\n# A #food\n\nSyrup #food/sweet and `#code` "
        "[[b]] [[Missing]].\n\n## Part \"two\"\n");
  f.Put("b.md", "Pancakes #food/sweet #Food. See [a](a.md#part).\n");
  f.Put("notes/c.md", "[[b|the b]] and [[a#A]]\n");
  f.Put("img.png", "png");
  auto listing = Walk(f.dir.path());
  ASSERT_TRUE(listing.Ok());
  SearchIndex search;
  bool refused = true;
  const SearchIndex::Scans scans =
      search.Scan(f.dir.path(), *listing, nullptr, &refused);
  EXPECT_FALSE(refused);
  ASSERT_EQ(scans.size(), 3u);
  NoteIndex index(*listing, scans);
  EXPECT_EQ(index.LinksJSON("b.md").value_or("none"),
            "{\"name\":\"b.md\",\"outgoing\":[{\"target\":\"a.md\",\"text\":"
            "\"a\",\"line\":1,\"kind\":\"markdown\",\"resolved\":true}],"
            "\"backlinks\":[{\"name\":\"a.md\",\"line\":6,\"text\":\"Syrup "
            "#food/sweet and `#code` [[b]] [[Missing]].\"},{\"name\":"
            "\"notes/c.md\",\"line\":1,\"text\":\"[[b|the b]] and "
            "[[a#A]]\"}]}\n");
  EXPECT_EQ(index.LinksJSON("a.md").value_or("none"),
            "{\"name\":\"a.md\",\"outgoing\":[{\"target\":\"b.md\",\"text\":"
            "\"b\",\"line\":6,\"kind\":\"wiki\",\"resolved\":true},{"
            "\"target\":\"Missing\",\"text\":\"Missing\",\"line\":6,\"kind\":"
            "\"wiki\",\"resolved\":false}],\"backlinks\":[{\"name\":\"b.md\","
            "\"line\":1,\"text\":\"Pancakes #food/sweet #Food. See "
            "[a](a.md#part).\"},{\"name\":\"notes/c.md\",\"line\":1,\"text\":"
            "\"[[b|the b]] and [[a#A]]\"}]}\n");
  EXPECT_EQ(index.HeadingsJSON("a.md").value_or("none"),
            "{\"name\":\"a.md\",\"headings\":[{\"level\":1,\"text\":\"A "
            "#food\",\"line\":4},{\"level\":2,\"text\":\"Part \\\"two\\\"\","
            "\"line\":8}]}\n");
  EXPECT_EQ(index.TagsJSON(),
            "{\"tags\":[{\"tag\":\"Food\",\"count\":1},{\"tag\":\"food\","
            "\"count\":2},{\"tag\":\"food/sweet\",\"count\":2}]}\n");
  EXPECT_EQ(index.TagJSON("#FOOD"),
            "{\"tag\":\"food\",\"documents\":[{\"name\":\"a.md\",\"lines\":[{"
            "\"line\":2,\"text\":\"tags: [food]\"},{\"line\":4,\"text\":\"# A "
            "#food\"},{\"line\":6,\"text\":\"Syrup #food/sweet and `#code` "
            "[[b]] [[Missing]].\"}]},{\"name\":\"b.md\",\"lines\":[{\"line\":1,"
            "\"text\":\"Pancakes #food/sweet #Food. See [a](a.md#part).\"},{"
            "\"line\":1,\"text\":\"Pancakes #food/sweet #Food. See "
            "[a](a.md#part).\"}]}]}\n");
  EXPECT_EQ(index.TagJSON("food/sweet").find("\"tag\":\"food/sweet\""), 1u);
  EXPECT_FALSE(index.LinksJSON("img.png").has_value());
  EXPECT_FALSE(index.LinksJSON("nothing.md").has_value());
  EXPECT_FALSE(index.HeadingsJSON("nothing.md").has_value());
}

// Scans are kept under their stat: a second request reads nothing, a
// changed note is read again, a note no longer listed is forgotten.
TEST(NoteIndexTest, ScansAreKeptUnderTheirStat) {
  Folder f;
  f.Put("a.md", "[[b]]\n");
  f.Put("b.md", "#t\n");
  SearchLimits limits;
  limits.settle = std::chrono::nanoseconds(0);
  SearchIndex search(limits);
  bool refused;
  auto listing = Walk(f.dir.path());
  ASSERT_TRUE(listing.Ok());
  const SearchIndex::Scans first =
      search.Scan(f.dir.path(), *listing, nullptr, &refused);
  const SearchIndex::Scans again =
      search.Scan(f.dir.path(), *listing, nullptr, &refused);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0], first[0]);
  EXPECT_EQ(again[1], first[1]);
  f.Put("b.md", "#changed and more\n");
  test::Touch(f.dir / "b.md", 1'800'000'000);
  listing = Walk(f.dir.path());
  ASSERT_TRUE(listing.Ok());
  const SearchIndex::Scans changed =
      search.Scan(f.dir.path(), *listing, nullptr, &refused);
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0], first[0]);
  ASSERT_EQ(changed[1]->scan.tags.size(), 1u);
  EXPECT_EQ(changed[1]->scan.tags[0].tag, "changed");
  fs::remove(f.dir / "a.md");
  listing = Walk(f.dir.path());
  ASSERT_TRUE(listing.Ok());
  EXPECT_EQ(search.Scan(f.dir.path(), *listing, nullptr, &refused).size(), 1u);
}

}  // namespace
}  // namespace scribbet::files
