/*
 * Checks the two halves separately: first how header lines become a Precondition, then how Judge
 * rules on conditions built by hand. The second half is a table of conditions, document states and
 * expected verdicts, so no files are needed.
 */
#include "backend/internal/store/precondition.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace scribbet::store {
namespace {

TEST(PreconditionTest, ReadFromTheHeaders) {
  http::Headers h;
  EXPECT_FALSE(PreconditionOf(h, true).Any());
  // The blanks around this value are trimmed before joining, which is why the expected result has
  // a bare comma between the tags.
  h.Add("If-Match", " \"a\" ");
  h.Add("If-Match", "\"b\"");
  h.Add("If-None-Match", "");
  h.Add("If-Unmodified-Since", "Sun, 06 Nov 1994 08:49:37 GMT");
  Precondition p = PreconditionOf(h, false);
  EXPECT_EQ(p.ifMatch, "\"a\",\"b\"");
  EXPECT_EQ(p.ifNoneMatch, std::nullopt);      // empty: none
  EXPECT_EQ(p.unmodifiedSince, std::nullopt);  // dates not honoured here
  // The same headers give a date once withDates is set; the value is that date in seconds since
  // the epoch.
  EXPECT_EQ(PreconditionOf(h, true).unmodifiedSince, 784111777);

  http::Headers star;
  star.Add("If-None-Match", "*");
  EXPECT_TRUE(PreconditionOf(star, false).CreateOnly());
  http::Headers list;
  // CreateOnly compares the whole joined value, so a star inside a list does not count.
  list.Add("If-None-Match", "\"a\", *");
  EXPECT_FALSE(PreconditionOf(list, false).CreateOnly());
}

TEST(PreconditionTest, JudgedAsForAChangeOfState) {
  const DocumentState none;
  const DocumentState doc{true, true, "\"t1\"", 1000};
  // Named but not existing: this state shows that If-None-Match: * looks at the name, while
  // If-Match: * needs a document.
  const DocumentState link{true, false, "", std::nullopt};  // dangling
  struct Case {
    std::optional<std::string> ifMatch, ifNoneMatch;
    std::optional<int64_t> since;
    DocumentState now;
    Verdict want;
  };
  // In these rows {} means the header is absent, while "" is a value that is present and matches
  // no tag.
  const Case cases[] = {
      {{}, {}, {}, doc, Verdict::kMet},
      {{}, {}, {}, none, Verdict::kMet},
      // If-Match: the document's own tag, compared strongly; "*" any
      // document; never a missing one.
      {"\"t1\"", {}, {}, doc, Verdict::kMet},
      {"\"t0\", \"t1\"", {}, {}, doc, Verdict::kMet},
      {"\"t0\"", {}, {}, doc, Verdict::kFailed},
      {"W/\"t1\"", {}, {}, doc, Verdict::kFailed},
      {"*", {}, {}, doc, Verdict::kMet},
      {"*", {}, {}, none, Verdict::kFailed},
      {"*", {}, {}, link, Verdict::kFailed},
      {"\"t1\"", {}, {}, none, Verdict::kFailed},
      {"t1", {}, {}, doc, Verdict::kFailed},  // not a tag
      {"", {}, {}, doc, Verdict::kFailed},
      // If-None-Match: "*" fails on any name taken, a tag on the
      // document's own, compared weakly.
      {{}, "*", {}, none, Verdict::kMet},
      {{}, "*", {}, doc, Verdict::kTaken},
      {{}, "*", {}, link, Verdict::kTaken},
      {{}, "\"t1\"", {}, doc, Verdict::kFailed},
      {{}, "W/\"t1\"", {}, doc, Verdict::kFailed},
      {{}, "\"t0\"", {}, doc, Verdict::kMet},
      {{}, "\"t1\"", {}, none, Verdict::kMet},
      // If-Unmodified-Since counts only without If-Match.
      {{}, {}, 1000, doc, Verdict::kMet},
      {{}, {}, 999, doc, Verdict::kFailed},
      {{}, {}, 999, none, Verdict::kMet},
      {"\"t1\"", {}, 999, doc, Verdict::kMet},
      // Both: If-Match first, then If-None-Match.
      {"\"t1\"", "*", {}, doc, Verdict::kTaken},
      {"\"t0\"", "*", {}, doc, Verdict::kFailed},
  };
  for (const Case& c : cases) {
    // Filled in directly rather than through PreconditionOf, which drops empty values, so the row
    // with an empty If-Match does reach Judge. The order follows the fields of Precondition.
    Precondition p{c.ifMatch, c.ifNoneMatch, c.since};
    // The message prints the inputs of the failing row, with "-" or -1 for an absent condition,
    // since all rows share this one check.
    EXPECT_EQ(Judge(p, c.now), c.want)
        << c.ifMatch.value_or("-") << " | " << c.ifNoneMatch.value_or("-")
        << " | " << c.since.value_or(-1) << " | named " << c.now.named
        << " exists " << c.now.exists;
  }
}

}  // namespace
}  // namespace scribbet::store
