/*
 * Runs the two query-string readers over tables of raw strings. SearchText is held to three
 * outcomes: a value, no value when there is no "q", and an error of kind kInvalid. IndexQueryOf is
 * held to the kind it picks together with the decoded value. Failure messages carry the raw
 * string, so a new case needs only a new row.
 */
#include "backend/internal/files/query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace scribbet::files {
namespace {

using namespace std::string_literals;

TEST(SearchTextTest, Parameters) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;  // nullopt: no q
    bool ok = true;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"x=1", std::nullopt},
      {"q=plan", "plan"},
      {"q=caf%C3%A9", "café"},
      {"q=café", "café"},  // sent unescaped
      {"q=a+b%20c", "a b c"},
      {"q=a%2Bb", "a+b"},
      {"q=a=b", "a=b"},
      {"q", ""},
      {"q=", ""},
      {"x=%41&q=1&q=2", "1"},
      {"%71=key", "key"},  // the name is decoded too
      {"q=%zz", std::nullopt, false},
      {"q=%4", std::nullopt, false},
      {"q=%", std::nullopt, false},
      {"q=%FF", std::nullopt, false},  // not UTF-8
      {"x=%zz&q=1", "1"},              // other parameters are not looked into
      {"%zz=1&q=2", "2"},
  };
  for (const Case& c : cases) {
    auto got = SearchText(c.raw);
    // Has to end the test on a mismatch: the branches below read the value or the error, and only
    // the expected outcome holds the one they read.
    ASSERT_EQ(got.Ok(), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.raw;
    } else {
      EXPECT_TRUE(got.Err().Is(base::ErrorKind::kInvalid)) << c.raw;
    }
  }
}

}  // namespace
}  // namespace scribbet::files

namespace scribbet::files {
namespace {

TEST(QueryTest, IndexQueries) {
  using Kind = IndexQuery::Kind;
  struct Case {
    const char* raw;
    Kind kind;
    const char* value;
  };
  // The order of names in IndexQueryOf decides, not the order in the string: "tags&tag=x" first
  // takes tags (rank 3), then tag (rank 2) replaces it.
  const Case cases[] = {
      {"links=notes%2Fa.md", Kind::kLinks, "notes/a.md"},
      {"headings=a+b.md", Kind::kHeadings, "a b.md"},
      {"tag=food%2Fsweet", Kind::kTag, "food/sweet"},
      {"tags", Kind::kTags, ""},
      {"tags&tag=x", Kind::kTag, "x"},
      {"tag=x&links=y.md&headings=z.md", Kind::kLinks, "y.md"},
      {"q=food", Kind::kNone, ""},
      {"", Kind::kNone, ""},
      {"linksx=a&%zz=b", Kind::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    base::Result<IndexQuery> q = IndexQueryOf(c.raw);
    ASSERT_TRUE(q.Ok());
    EXPECT_EQ(q->kind, c.kind);
    EXPECT_EQ(q->value, c.value);
  }
  // "%zz" fails as an escape; "%ff" decodes to a byte that then fails the UTF-8 check.
  for (const char* bad : {"tag=%zz", "links=%ff"})
    EXPECT_FALSE(IndexQueryOf(bad).Ok()) << bad;
}

}  // namespace
}  // namespace scribbet::files
