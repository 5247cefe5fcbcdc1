// The scan against cmark-gfm, an independent reader of the same Markdown:
// for each input, the links and images it finds (destination, whether an
// image, text as shown, line) and the headings (level, text, line) must be
// cmark-gfm's.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "backend/internal/files/markdown/scan.h"
#include "backend/testing/support.h"

namespace scribbet::markdown {
namespace {

// Folds white space runs to one space and drops them at both ends. Both readings pass through it,
// so differences in spacing alone do not fail the test.
std::string Spaced(std::string_view s) {
  std::string out;
  for (char c : s) {
    const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Undoes the escaping of XML text. It knows "&amp;", "&lt;" and "&gt;" and takes any other
// reference for a quotation mark; each "&" must begin a reference that ends in ";".
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const size_t semi = s.find(';', i);
    const std::string_view e = s.substr(i, semi - i + 1);
    out += e == "&amp;" ? "&" : e == "&lt;" ? "<" : e == "&gt;" ? ">" : "\"";
    // Goes on after the reference in the input, so nothing is decoded twice: "&amp;lt;" becomes
    // "&lt;", not "<".
    i = semi;
  }
  return out;
}

// The value of an attribute in one tag, or "" without it. The space before the name keeps a longer
// name that ends the same way from matching, and the value can end at the next quotation mark
// because those inside it are escaped.
std::string Attribute(std::string_view tag, std::string_view name) {
  std::string key(" ");
  key.append(name).append("=\"");
  const size_t at = tag.find(key);
  if (at == std::string_view::npos) return "";
  const size_t start = at + key.size();
  return Unescape(tag.substr(start, tag.find('"', start) - start));
}

// "md:destination|text@line" ("img:" for an image), and "level:text@line"
// for headings, one after another.
struct Reading {
  std::string links, headings;
};

// Runs cmark-gfm on a temporary file and walks its XML once, tag by tag. A stack holds the open
// headings, links and images; each gathers the text shown inside it and is written out when its
// tag closes.
Reading ReadWithCmark(const std::string& text) {
  test::TempDir dir;
  const std::string in = dir / "in.md";
  test::WriteFile(in, text);
  const std::string cmd =
      "cmark-gfm --sourcepos -e table -e strikethrough -e tasklist "
      "-e footnotes -t xml '" +
      in + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string xml;
  char buf[4096];
  // If the command could not be started, xml stays empty and so does the reading.
  for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;)
    xml.append(buf, n);
  if (p != nullptr) ::pclose(p);
  // What is open: a heading, links and images (each gathering its text).
  struct Open {
    std::string kind, head, text;
    // An inner image closes before the link around it, while the scan lists the outer one first.
    // For "[![img](i.png)](link.md)" the link holds slot 0 and the image slot 1, whichever is
    // finished first.
    size_t slot = 0;  // of a link: its place in links
  };
  std::vector<Open> open;
  std::vector<std::string> links;  // in the order they open
  Reading r;
  // Set only between the tags of a text or code span, so the line breaks and indentation of the
  // XML itself are not gathered.
  int inText = 0;
  for (size_t i = 0; i < xml.size();) {
    if (xml[i] != '<') {
      const size_t next = xml.find('<', i);
      if (inText) {
        const std::string t = Unescape(xml.substr(i, next - i));
        // Text counts for all that is open around it: a link's text in a heading belongs to the
        // heading as well.
        for (Open& o : open) o.text += t;
      }
      i = next;
      continue;
    }
    // A ">" within an attribute is written "&gt;", so the first one found ends the tag.
    const size_t close = xml.find('>', i);
    const std::string_view tag(xml.data() + i, close - i + 1);
    i = close + 1;
    const std::string pos = Attribute(tag, "sourcepos");
    // A position such as "3:1-3:9" gives line "3".
    const std::string line = pos.substr(0, pos.find(':'));
    // The space after "<code" keeps out "<code_block", whose content no heading or link shows.
    if (tag.starts_with("<text") || tag.starts_with("<code ")) {
      // An empty element has no closing tag that would clear the flag.
      inText = tag.ends_with("/>") ? 0 : 1;
    } else if (tag.starts_with("</text") || tag.starts_with("</code")) {
      inText = 0;
    } else if (tag.starts_with("<softbreak") || tag.starts_with("<linebreak")) {
      // Keeps words on either side of a line break apart; Spaced folds any surplus.
      for (Open& o : open) o.text += ' ';
    } else if (tag.starts_with("<heading")) {
      open.push_back({"h", Attribute(tag, "level") + ":", ""});
      open.back().head += "@" + line;
      // No closing tag will follow, so the heading is written at once with an empty text.
      if (tag.ends_with("/>")) {
        r.headings += open.back().head.substr(0, open.back().head.find('@')) +
                      "@" + line + " ";
        open.pop_back();
      }
    } else if (tag.starts_with("<link") || tag.starts_with("<image")) {
      const bool image = tag.starts_with("<image");
      open.push_back({image ? "img" : "md",
                      Attribute(tag, "destination") + "@" + line, "", links.size()});
      // Reserves the slot now, so that links end up in the order they open.
      links.emplace_back();
      if (tag.ends_with("/>")) {
        const Open o = open.back();
        open.pop_back();
        const size_t at = o.head.rfind('@');
        links[o.slot] = o.kind + ":" + o.head.substr(0, at) + "|@" +
                        o.head.substr(at + 1) + " ";
      }
    } else if (tag.starts_with("</link") || tag.starts_with("</image") ||
               tag.starts_with("</heading")) {
      // XML elements nest, so the closing tag belongs to the last one opened.
      const Open o = open.back();
      open.pop_back();
      const size_t at = o.head.rfind('@');
      if (o.kind == "h") {
        r.headings += o.head.substr(0, at) + Spaced(o.text) + "@" +
                      o.head.substr(at + 1) + " ";
      } else {
        links[o.slot] = o.kind + ":" + o.head.substr(0, at) + "|" +
                        Spaced(o.text) + "@" + o.head.substr(at + 1) + " ";
      }
    }
  }
  for (const std::string& l : links) r.links += l;
  return r;
}

// Writes the scan's result in the same form as ReadWithCmark, so that the two compare as plain
// strings.
Reading ReadWithScan(const std::string& text) {
  Scan s = ScanMarkdown(text);
  Reading r;
  for (const Link& l : s.links) {
    // cmark-gfm has no wikilinks and puts out nothing for a definition that no link uses, so these
    // have no counterpart.
    if (l.wiki || l.definition) continue;
    r.links += std::string(l.image ? "img:" : "md:") +
               std::string(s.Of(l.target)) + "|" +
               Spaced(s.Of(l.text)) + "@" + std::to_string(l.place.line) + " ";
  }
  for (const Heading& h : s.headings)
    r.headings += std::to_string(h.level) + ":" + Spaced(s.Of(h.text)) + "@" +
                  std::to_string(h.line) + " ";
  return r;
}

// Inputs hold no wikilinks (no part of cmark-gfm's Markdown), nor what
// cmark-gfm tells its lines of wrongly (links over several lines, text
// after a backslash line break, paragraphs before a table's header).
TEST(MarkdownScanOracleTest, AgreesWithCmarkGfm) {
  // The shell reports failure when the program cannot be found; the test is then skipped, not
  // failed.
  if (::system("cmark-gfm --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "cmark-gfm is not installed (scripts/bootstrap test)";
  const std::string inputs[] = {
      // Headings.
      "# One\n## Two ##\n### Three #\n#### Four\\#\n##### Five\n###### Six\n"
      "####### Seven\n#NoSpace\n",
      "Setext one\n===\n\nSetext *two*\n---\n\nnot --- a heading\n",
      "  # indented heading\n    # code, not a heading\n",
      "- # in a list\n  ## deeper\n\n> # in a quote\n",
      "#\n# \n## #\n### ###\n# a # b #\n",
      "# A *b* `c` [d](e) _f_ ~~g~~ &amp; &#65; \\* ![img](i.png)\n",
      // Code, HTML.
      "```\n# not a heading\n[a](b)\n```\n\n~~~ js\n# no\n~~~\n# yes\n",
      "`` # [x](y) `` [real](dest.md) ![img](i.png) [t](<a b.md> \"title\")\n",
      "<div>\n# not a heading\n[a](b)\n</div>\n\n[after](html.md)\n",
      "<!-- [a](b)\n-->\n<script>\n[c](d)\n</script>\n[e](f)\n",
      "para\n    [lazy](l.md)\n\n    [code](c.md)\n",
      "a <span>[x](y)</span> <a href=\"[z](w)\">[v](u)</a>\n",
      // Links.
      "[a](b) [c](d 'e') [f](g (h)) [nested [i]](j) [k](l(m)n)\n",
      "[a]( b ) [c](<d e>) [f](g\\)h) [i](j&amp;k) [l](m \"n\") [o]()\n",
      "[not](a b) [x] (y) [z] [w][] ![](empty.png) [**strong** `code`](s)\n",
      "<https://a.org> <mailto:b@c.de> <x@y.org> <not a link> <a:b>\n",
      "[*a*](b) *[c](d)* [e *f*](g) **[h](i) j**\n",
      "[![img](i.png)](link.md) ![a [alt]](x.png) [a [b](c) d](e)\n",
      "\\[not](link) \\# not heading [a\\]b](c) [d](e\\ f)\n",
      // References.
      "[a] [b][] [c][B] [D]\n\n[a]: one.md\n[b]: <two.md> \"t\"\n[D]: four.md\n",
      "[x]: first.md\n[x]: second.md\n\n[x] [X] [ x ]\n",
      "[r]:\n  spaced.md\n  'title'\n\n[r]\n",
      // Lists and quotes.
      "1. one [a](1.md)\n2. two\n\n   [b](2.md)\n\n3) three\n",
      "- a\n- b [x](y)\n  - c [z](w)\n\n  > [q](r)\n",
      "> a\n> > b [x](y)\n> c\n\n>\n> [z](w)\n",
      "* [a](b)\n+ [c](d)\n- [e](f)\n",
      "- [ ] task [a](b)\n- [x] done [c](d)\n",
      // Tables, footnotes.
      "| h | [x](y.md) |\n|---|---|\n| [z](w.md) | `[q](r)` |\n",
      "| a | b |\n| - | :-: |\n| [c](d) | e \\| [f](g) |\n| [h](i) |\n",
      "a[^1] [b](c)\n\n[^1]: note [d](e)\n",
      // Emphasis and entities in link texts.
      "[a _b_ __c__ ~~d~~ *e* **f**](g) [&copy; &#x41;](h)\n",
      "[a *b](c) d*\n",
  };
  for (const std::string& in : inputs) {
    // Names the input in a failure message, since all inputs share the same two checks.
    SCOPED_TRACE(in);
    const Reading want = ReadWithCmark(in);
    const Reading got = ReadWithScan(in);
    // Each side is one joined string, so a missing, extra or reordered link fails as well as a
    // wrong one.
    EXPECT_EQ(got.links, want.links);
    EXPECT_EQ(got.headings, want.headings);
  }
}

}  // namespace
}  // namespace scribbet::markdown
