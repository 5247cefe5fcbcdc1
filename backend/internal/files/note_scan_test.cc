/*
 * Checks ScanNote in two ways: against lists written out by hand, and against cmark-gfm run as a
 * program on the same text. Both flatten the results into strings, so that order, line numbers and
 * text are compared at once. The hand-written cases reach beyond Markdown to wiki links, tags and
 * front matter, while the comparison covers headings and inline destinations.
 */
#include "backend/internal/files/note_scan.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "backend/testing/support.h"

namespace scribbet::files {
namespace {

std::string Links(const NoteScan& s) {
  std::string out;
  for (const NoteLink& l : s.links) {
    out += l.kind == NoteLink::Kind::kWiki ? "wiki:" : "md:";
    out += l.target;
    if (!l.heading.empty()) out += "#" + l.heading;
    out += "|" + l.text + "@" + std::to_string(l.line) + " ";
  }
  return out;
}

std::string Tags(const NoteScan& s) {
  std::string out;
  for (const NoteTag& t : s.tags)
    out += t.tag + "@" + std::to_string(t.line) + " ";
  return out;
}

std::string Headings(const NoteScan& s) {
  std::string out;
  for (const NoteHeading& h : s.headings)
    out += std::to_string(h.level) + ":" + h.text + "@" +
           std::to_string(h.line) + " ";
  return out;
}

TEST(NoteScanTest, LinksTagsAndHeadings) {
  struct Case {
    std::string text, links, tags, headings;
  };
  const Case cases[] = {
      {"See [[B]], [[B|label]] and [[notes/B#Part two]].\n",
       "wiki:B|B@1 wiki:B|label@1 wiki:notes/B#Part two|notes/B#Part two@1 ",
       "", ""},
      {"[[#Top]] and ![[pic.png]]\n",
       "wiki:#Top|#Top@1 wiki:pic.png|pic.png@1 ", "", ""},
      {"a `[[not]] #not` b ``x ` [[no]]`` [[yes]]\n", "wiki:yes|yes@1 ", "",
       ""},
      {"```\n[[fenced]] #fenced\n```\n~~~~\n#t\n~~~\n~~~~\nafter #t\n", "",
       "t@8 ", ""},
      {"para\n\n    [[indented]] #code\n\n#tag here\n", "", "tag@5 ", ""},
      {"text\n    [[lazy]] #lazy\n", "wiki:lazy|lazy@2 ", "lazy@2 ", ""},
      {"# Title #tag\n## Sub *em* `code` [link](x.md) ##\n", "md:x.md|link@2 ",
       "tag@1 ", "1:Title #tag@1 2:Sub em code link@2 "},
      {"Setext\nheading\n===\n\nTwo\n---\n", "", "",
       "1:Setext\nheading@1 2:Two@5 "},
      {"#notatag, # heading\n#1 #2024 #a1 #_x #x/y/ #//z (#p) [#q] {#r} ,#s "
       ";#t\n",
       "", "notatag@1 a1@2 _x@2 x/y@2 z@2 p@2 q@2 r@2 s@2 t@2 ", ""},
      {"a#b word#c \\#d #été #日本 #x-y_z\n", "", "été@1 日本@1 x-y_z@1 ", ""},
      {"[text #in](a.md) ![alt](img/p.png \"t\") [t](<a b.md>) "
       "[n](../up.md#sec)\n",
       "md:a.md|text #in@1 md:img/p.png|alt@1 md:a b.md|t@1 "
       "md:../up.md#sec|n@1 ",
       "", ""},
      {"[ref]: other.md \"title\"\n[x]: <spaced name.md>\n\nuse [ref] #t\n",
       "md:other.md|ref@1 md:spaced name.md|x@2 ", "t@4 ", ""},
      {"<div>\n[[inhtml]] #inhtml\n</div>\n\nout #out <span>#no</span>\n", "",
       "out@5 ", ""},
      {"<!-- #c\n[[c]] -->\nafter #a\n", "", "a@3 ", ""},
      {"- item #one\n  ```\n  #code\n  ```\n- two [[L]]\n  > # Quoted\n",
       "wiki:L|L@5 ", "one@1 ", "1:Quoted@6 "},
      {"> quote #q\n> ```\n> #no\n> ```\n", "", "q@1 ", ""},
      {"---\ntitle: x #no\ntags: [food, \"tree\", '#sweet']\n---\n# H\n", "",
       "food@3 tree@3 sweet@3 ", "1:H@5 "},
      {"---\ntags:\n  - a\n  - b/c\naliases: [x]\n---\nbody #d\n", "",
       "a@2 b/c@2 d@7 ", ""},
      {"---\ntags: one, two\n---\n", "", "one@2 two@2 ", ""},
      {"--- not front matter\n#t\n", "", "t@2 ", ""},
      {"| a | b |\n|---|---|\n| #cell | [[W]] |\n", "wiki:W|W@3 ", "cell@3 ",
       ""},
      {"crlf #x\r\n# H\r\n", "", "x@1 ", "1:H@2 "},
      {"[[a\nb]] [[]] [[x]y]]\n", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NoteScan s = ScanNote(c.text);
    EXPECT_EQ(Links(s), c.links);
    EXPECT_EQ(Tags(s), c.tags);
    EXPECT_EQ(Headings(s), c.headings);
  }
}

TEST(NoteScanTest, ContextIsTheLine) {
  // The lines end in CRLF, and neither byte may reach the context.
  NoteScan s = ScanNote("one\r\ntwo [[B]] #t\r\n");
  ASSERT_EQ(s.links.size(), 1u);
  EXPECT_EQ(s.links[0].context, "two [[B]] #t");
  ASSERT_EQ(s.tags.size(), 1u);
  EXPECT_EQ(s.tags[0].context, "two [[B]] #t");
}

// cmark-gfm's reading of the same text, as the oracle for what the scan
// takes from Markdown itself: headings (level, line, text) and the
// destinations of inline links and images, in order.
struct Oracle {
  std::string headings, links;
};

// Relies on cmark escaping just four characters and closing each escape with a ';', so whatever is
// not one of the first three is read as a quote. In "a&amp;b" i jumps to the ';' and the loop
// steps past it, giving "a&b".
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const size_t semi = s.find(';', i);
    std::string_view e = s.substr(i, semi - i + 1);
    out += e == "&amp;" ? "&" : e == "&lt;" ? "<" : e == "&gt;" ? ">" : "\"";
    i = semi;
  }
  return out;
}

std::string Attribute(std::string_view tag, std::string_view name) {
  // Built from a string on the left: GCC 12 at -O3 warns falsely of an
  // overlap in "literal" + std::string.
  std::string key(" ");
  // The leading space ties the match to the start of an attribute name. Quotes inside a value are
  // written &quot;, so the next raw quote ends it, and unescaping has to follow the cut.
  key.append(name).append("=\"");
  const size_t at = tag.find(key);
  if (at == std::string_view::npos) return "";
  const size_t start = at + key.size();
  return Unescape(tag.substr(start, tag.find('"', start) - start));
}

// Picks what is needed from cmark-gfm's XML without a parser. If the program cannot be run, the
// XML is empty and so are both strings.
Oracle ReadWithCmark(const std::string& text) {
  test::TempDir dir;
  const std::string in = dir / "in.md";
  test::WriteFile(in, text);
  const std::string cmd =
      "cmark-gfm --sourcepos -e table -e strikethrough -t xml '" + in + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string xml;
  char buf[4096];
  for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;)
    xml.append(buf, n);
  if (p != nullptr) ::pclose(p);
  Oracle o;
  // inText keeps the white space between elements out of a heading, and inImage does the same for
  // alt text.
  int inHeading = 0, inImage = 0, inText = 0;
  std::string heading;
  for (size_t i = 0; i < xml.size();) {
    if (xml[i] != '<') {
      const size_t next = xml.find('<', i);
      if (inHeading && inText && !inImage)
        heading += Unescape(xml.substr(i, next - i));
      i = next;
      continue;
    }
    // A '>' in an attribute is written &gt;, so the first one found closes the tag.
    const size_t close = xml.find('>', i);
    std::string_view tag(xml.data() + i, close - i + 1);
    i = close + 1;
    // The prefix also takes <code_block, which does no harm: text is gathered only inside a
    // heading, where no block can stand. An element closed at once has no end tag to reset inText.
    if (tag.starts_with("<text") || tag.starts_with("<code")) {
      inText = tag.ends_with("/>") ? 0 : 1;
    } else if (tag.starts_with("</text") || tag.starts_with("</code")) {
      inText = 0;
    } else if (tag.starts_with("<heading")) {
      heading = Attribute(tag, "level") + ":";
      const std::string pos = Attribute(tag, "sourcepos");
      o.headings += pos.substr(0, pos.find(':'));
      o.headings += "=";
      inHeading = 1;
      // A heading closed at once has no end tag, so its entry is completed here.
      if (tag.ends_with("/>")) {
        inHeading = 0;
        o.headings += heading + " ";
      }
    } else if (tag.starts_with("</heading")) {
      inHeading = 0;
      o.headings += heading + " ";
    } else if (tag.starts_with("<link") || tag.starts_with("<image")) {
      o.links += Attribute(tag, "destination") + " ";
      if (tag.starts_with("<image") && tag.back() != '/') ++inImage;
    } else if (tag.starts_with("</image")) {
      --inImage;
    }
  }
  return o;
}

Oracle ReadWithScan(const std::string& text) {
  NoteScan s = ScanNote(text);
  Oracle o;
  for (const NoteHeading& h : s.headings)
    o.headings += std::to_string(h.line) + "=" + std::to_string(h.level) + ":" +
                  h.text + " ";
  for (const NoteLink& l : s.links) {
    // Wiki links are left out, as cmark-gfm has none.
    if (l.kind == NoteLink::Kind::kMarkdown) o.links += l.target + " ";
  }
  return o;
}

// Inputs without reference links (cmark resolves those into links of their
// own, the scan gives their definitions) nor images in headings.
TEST(NoteScanTest, AgreesWithCmarkGfm) {
  if (::system("cmark-gfm --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "cmark-gfm is not installed (scripts/bootstrap test)";
  // Near misses stand beside the real thing: seven "#", or no space after one, make no heading.
  // The last input holds empty headings, whose entries end at the colon: "1=1: 2=1: 3=2: ".
  const std::string inputs[] = {
      "# One\n## Two ##\n### Three #\n#### Four\\#\n##### Five\n###### Six\n"
      "####### Seven\n#NoSpace\n",
      "Setext one\n===\n\nSetext *two*\n---\n\nnot --- a heading\n",
      "  # indented heading\n    # code, not a heading\n",
      "- # in a list\n  ## deeper\n\n> # in a quote\n",
      "```\n# not a heading\n[a](b)\n```\n\n~~~ js\n# no\n~~~\n# yes\n",
      "`` # [x](y) `` [real](dest.md) ![img](i.png) [t](<a b.md> \"title\")\n",
      "[a](b) [c](d 'e') [f](g (h)) [nested [i]](j) [k](l(m)n)\n",
      "<div>\n# not a heading\n[a](b)\n</div>\n\n[after](html.md)\n",
      "Para\n# heading after a paragraph\ntext\n\n***\n\n---\n",
      "| h | [x](y.md) |\n|---|---|\n| [z](w.md) | `[q](r)` |\n",
      "# A *b* `c` [d](e) _f_ ~~g~~\n",
      "1. one [a](1.md)\n2. two\n\n   [b](2.md)\n\n3) three\n",
      "\\[not](link) \\# not heading\n",
      "#\n# \n## #\n",
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in);
    Oracle want = ReadWithCmark(in);
    Oracle got = ReadWithScan(in);
    EXPECT_EQ(got.headings, want.headings);
    EXPECT_EQ(got.links, want.links);
  }
}

}  // namespace
}  // namespace scribbet::files
