#include "backend/internal/files/markdown/scan.h"

#include <gtest/gtest.h>

#include <string>

namespace scribbet::markdown {
namespace {

// "wiki:target#heading|text@line" (an embed "embed:"), "md:" (an image
// "img:", a definition no link uses "def:"), one after another.
std::string Links(const Scan& s) {
  std::string out;
  for (const Link& l : s.links) {
    out += l.wiki ? (l.image ? "embed:" : "wiki:")
                  : (l.definition ? "def:" : l.image ? "img:" : "md:");
    out += s.Of(l.target);
    if (l.fragment.size != 0) {
      out += '#';
      out += s.Of(l.fragment);
    }
    out += '|';
    out += s.Of(l.text);
    out += '@';
    out += std::to_string(l.place.line);
    out += ' ';
  }
  return out;
}

std::string Tags(const Scan& s) {
  std::string out;
  for (const Tag& t : s.tags)
    out += std::string(s.Of(t.tag)) + "@" + std::to_string(t.place.line) + " ";
  return out;
}

std::string Headings(const Scan& s) {
  std::string out;
  for (const Heading& h : s.headings)
    out += std::to_string(h.level) + ":" + std::string(s.Of(h.text)) + "@" +
           std::to_string(h.line) + " ";
  return out;
}

TEST(MarkdownScanTest, LinksTagsAndHeadings) {
  struct Case {
    std::string text, links, tags, headings;
  };
  const Case cases[] = {
      // Wikilinks: label, heading, a heading of the note itself, embeds.
      {"See [[B]], [[B|label]] and [[notes/B#Part two]].\n",
       "wiki:B|B@1 wiki:B|label@1 wiki:notes/B#Part two|notes/B#Part two@1 ",
       "", ""},
      {"[[#Top]] and ![[pic.png]] [[ B | x ]]\n",
       "wiki:#Top|#Top@1 embed:pic.png|pic.png@1 wiki:B| x @1 ", "", ""},
      {"[[a\nb]] [[]] [[x]y]] [[a[b]]\n", "", "", ""},
      {"| a |\n|---|\n| [[B\\|label]] |\n\n[[C\\|d]]\n",
       "wiki:B|label@3 wiki:C|d@5 ", "", ""},
      // Nothing in code spans, fenced, indented code or HTML counts.
      {"a `[[not]] #not` b ``x ` [[no]]`` [[yes]]\n", "wiki:yes|yes@1 ", "",
       ""},
      {"```\n[[fenced]] #fenced\n```\n~~~~\n#t\n~~~\n~~~~\nafter #t\n", "",
       "t@8 ", ""},
      {"para\n\n    [[indented]] #code\n\n#tag here\n", "", "tag@5 ", ""},
      {"text\n    [[lazy]] #lazy\n", "wiki:lazy|lazy@2 ", "lazy@2 ", ""},
      {"<div>\n[[inhtml]] #inhtml\n</div>\n\nout #out <span>#shown</span> "
       "<a href=\"[[x]] #x\">\n",
       "", "out@5 shown@5 ", ""},
      {"<!-- #c\n[[c]] -->\nafter #a\n", "", "a@3 ", ""},
      {"- item #one\n  ```\n  #code\n  ```\n- two [[L]]\n  > # Quoted\n",
       "wiki:L|L@5 ", "one@1 ", "1:Quoted@6 "},
      {"> quote #q\n> ```\n> #no\n> ```\n", "", "q@1 ", ""},
      // Headings: their text as shown.
      {"# Title #tag\n## Sub *em* `code` [link](x.md) ##\n", "md:x.md|link@2 ",
       "tag@1 ", "1:Title #tag@1 2:Sub em code link@2 "},
      {"Setext\nheading\n===\n\nTwo\n---\n#\n# #\n####### no\n#no\n", "",
       "no@10 ", "1:Setext heading@1 2:Two@5 1:@7 1:@8 "},
      {"# A [[wiki]] &amp; ![img](i.png)\n", "wiki:wiki|wiki@1 img:i.png|img@1 ",
       "", "1:A [[wiki]] & img@1 "},
      // Tags: after white space, "(", "[", "{", "," or ";"; letters needed.
      {"#notatag, # heading\n#1 #2024 #a1 #_x #x/y/ #//z (#p) [#q] {#r} ,#s "
       ";#t\n",
       "", "notatag@1 a1@2 _x@2 x/y@2 z@2 p@2 q@2 r@2 s@2 t@2 ", ""},
      {"a#b word#c \\#d &#35;e #été #日本 #x-y_z *#em* #a#b\n", "",
       "été@1 日本@1 x-y_z@1 em@1 a@1 ", ""},
      // Markdown links: destinations as they lead, texts as shown.
      {"[text #in](a.md) ![alt](img/p.png \"t\") [t](<a b.md>) "
       "[n](../up.md#sec)\n",
       "md:a.md|text #in@1 img:img/p.png|alt@1 md:a b.md|t@1 "
       "md:../up.md#sec|n@1 ",
       "", ""},
      {"[*a* `b` [c]](d&amp;e\\(f.md) [x\ny](z.md) [![i](p.png)](q.md)\n",
       "md:d&e(f.md|a b [c]@1 md:z.md|x y@1 md:q.md|i@2 img:p.png|i@2 ", "",
       ""},
      {"<https://x.org/a> <me@x.org> [[[B]]](c.md) [a](b(c)d.md)\n",
       "md:https://x.org/a|https://x.org/a@1 md:mailto:me@x.org|me@x.org@1 "
       "md:c.md|[[B]]@1 wiki:B|B@1 md:b(c)d.md|a@1 ",
       "", ""},
      // References: used ones as links where they are used, the others
      // where they are defined.
      {"[ref]: other.md \"title\"\n[x]: <spaced name.md>\n\nuse [ref] #t "
       "[REF][] [y][Ref]\n",
       "def:spaced name.md|x@2 md:other.md|ref@4 md:other.md|REF@4 "
       "md:other.md|y@4 ",
       "t@4 ", ""},
      {"a[^1] b\n\n[^1]: See [x](y.md) #fn\n", "md:y.md|x@3 ", "fn@3 ", ""},
      // Front matter: only its tags.
      {"---\ntitle: x #no\ntags: [food, \"tree\", '#sweet']\n---\n# H\n", "",
       "food@3 tree@3 sweet@3 ", "1:H@5 "},
      {"---\ntags:\n  - a\n  - b/c # comment\naliases: [x]\n---\nbody #d\n",
       "", "a@3 b/c@4 d@7 ", ""},
      {"---\ntags: one, two\n---\n", "", "one@2 two@2 ", ""},
      {"---\ntags: #no\n...\n#yes\n", "", "yes@4 ", ""},
      {"+++\ntags = [\"toml\"]\n+++\n#t\n", "", "t@4 ", ""},
      {"--- not front matter\n#t\n", "", "t@2 ", ""},
      // Tables, line ends, a byte order mark.
      {"| a | b |\n|---|---|\n| #cell | [[W]] |\n", "wiki:W|W@3 ", "cell@3 ",
       ""},
      {"crlf #x\r\nmore [[B]]\r\n# H\r\n", "wiki:B|B@2 ", "x@1 ", "1:H@3 "},
      {"\xEF\xBB\xBF# T\n", "", "", "1:T@1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Scan s = ScanMarkdown(c.text);
    EXPECT_EQ(Links(s), c.links);
    EXPECT_EQ(Tags(s), c.tags);
    EXPECT_EQ(Headings(s), c.headings);
    EXPECT_FALSE(s.truncated);
  }
}

// Each place names the line (its bytes without the line end) and the
// bytes of the link or tag, in paragraphs read in place, in containers
// whose text is copied, and in a document with carriage returns.
TEST(MarkdownScanTest, Places) {
  struct Case {
    std::string text;
    std::string line, at;  // of the first link or tag
    uint32_t number;
  };
  const Case cases[] = {
      {"first\n\nsecond [[B]] end\n", "second [[B]] end", "[[B]]", 3},
      {"a\nb #tag c\n", "b #tag c", "#tag", 2},
      {"> quote\n> more [x](y.md) z\n", "> more [x](y.md) z", "[x](y.md)", 2},
      {"- item\n  cont #t\n", "  cont #t", "#t", 2},
      {"one\r\ntwo [[B]]\r\n", "two [[B]]", "[[B]]", 2},
      {"---\ntags: [a]\n---\n", "tags: [a]", "a", 2},
      {"[r]: x.md\n", "[r]: x.md", "[r]: x.md", 1},
      // A table's header row, the line whole however it is indented.
      {" | a [[B]] |\n |---|\n", " | a [[B]] |", "[[B]]", 1},
      {"> | [[B]] |\n> |---|\n", "> | [[B]] |", "[[B]]", 1},
      // A cell's "\|" is read as "|", what follows where it stands.
      {"| a |\n|---|\n| x \\| y [[B]] |\n", "| x \\| y [[B]] |", "[[B]]", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Scan s = ScanMarkdown(c.text);
    const Place* p = !s.links.empty() ? &s.links[0].place
                     : !s.tags.empty() ? &s.tags[0].place
                                       : nullptr;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->line, c.number);
    EXPECT_EQ(c.text.substr(p->lineStart, p->lineEnd - p->lineStart), c.line);
    EXPECT_EQ(c.text.substr(p->start, p->end - p->start), c.at);
  }
}

TEST(MarkdownScanTest, LimitsCutAndSayTheyDid) {
  ScanLimits limits;
  limits.maxLinks = 2;
  limits.maxTags = 1;
  limits.maxHeadings = 1;
  limits.textChars = 3;
  limits.targetBytes = 4;
  Scan s = ScanMarkdown("# One\n# Two\n[[abcdefgh|label]] [[b]] [[c]] #x #y\n",
                        limits);
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(Links(s), "wiki:abcd|lab@3 wiki:b|b@3 ");
  EXPECT_EQ(Tags(s), "x@3 ");
  EXPECT_EQ(Headings(s), "1:One@1 ");
}

// Input built to make a naive reader take time quadratic in its length
// (or recurse without bound) is read like any other: these finish, and
// find what they hold.
TEST(MarkdownScanTest, HostileInputs) {
  const size_t n = 50'000;
  const auto repeat = [](std::string_view s, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += s;
    return out;
  };
  struct Case {
    std::string text;
    size_t links, tags;
  };
  const Case cases[] = {
      {repeat("[", n) + "[[B]]", 1, 0},
      {repeat("[a](", n) + " #t", 0, 1},
      {repeat("[a](<b", n), 0, 0},
      {repeat("[a](b \"", n), 0, 0},
      {repeat("![", n) + "a" + repeat("](b)", n), n, 0},
      {repeat("[", n) + "a" + repeat("](b)", n), 1, 0},
      {repeat("*a _b ", n), 0, 0},
      {repeat("`", 3 * n), 0, 0},
      {repeat("<!--", n) + repeat("<a b=\"", n) + repeat("<?", n), 0, 0},
      {repeat("#a", n), 0, 1},
      {repeat(">", n) + " [[B]]\n", 1, 0},
      {repeat("- ", 200) + "[[B]]\n", 1, 0},
      {repeat("[r]: u\n", n) + repeat("[r] ", n), n, 0},
      {repeat("|", 1) + repeat("a|", 1000) + repeat("\n|", 1) + repeat("-|", 1000) +
           repeat("\n", 1) + repeat("|#t\n", 1000),
       0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    Scan s = ScanMarkdown(c.text);
    EXPECT_EQ(s.links.size(), std::min(c.links, ScanLimits().maxLinks));
    EXPECT_EQ(s.tags.size(), c.tags);
  }
}

}  // namespace
}  // namespace scribbet::markdown
