/*
 * Pins HTTP date handling and conditional request evaluation to fixed inputs, mostly as tables
 * that a loop walks row by row. The date tests check formatting and parsing against literal texts
 * and seconds. The condition tests then build their header dates with the same formatter, so a
 * fault there would also surface in their rows. Each condition row fills its own headers,
 * evaluates them against a file modified at kT, and compares both the outcome and the Range left
 * to apply. One table runs without an entity tag and one with it.
 */
#include "backend/platform/fileserver/conditional.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace scribbet::fileserver {
namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr int64_t kT = 784111777;

TEST(HTTPDate, FormatsIMFFixdate) {
  EXPECT_EQ(FormatHTTPDate(kT), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Times before the epoch must round down to the day: -1 is day -1 at second 86399, hence
  // 23:59:59. Division that truncates toward zero would give day 0 and a negative time of day.
  EXPECT_EQ(FormatHTTPDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
  // 951782400 is exactly 11016 days, so this lands on midnight of the leap day that 2000 has
  // because it divides by 400.
  EXPECT_EQ(FormatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // The last second that a four-digit year can express; it needs more than 32 bits.
  EXPECT_EQ(FormatHTTPDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
}

TEST(HTTPDate, ParsesTheThreeForms) {
  struct Case {
    const char* text;
    // nullopt means the text is refused. That differs from 0, which the row for 1 January 1970
    // expects as a real result.
    std::optional<int64_t> want;
  };
  // Field widths are strict: asctime pads a one-digit day with a space, while "6 Nov" in the comma
  // form is refused, as is a trailing space. Days are checked against month and year, so 31
  // November and 29 February 1900 fail, and a second of 60 is refused too.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kT},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kT},
      {"Sun Nov  6 08:49:37 1994", kT},
      {"Sun Nov 16 08:49:37 1994", kT + 10 * 86400},
      {"sun, 06 nov 1994 08:49:37 GMT", kT},  // names in any case
      {"Mon, 06 Nov 1994 08:49:37 GMT", kT},  // the weekday is not checked
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Saturday, 01-Jan-68 00:00:00 GMT",
       3092601600},  // two digits below 69: 20xx
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Mon, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:60 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"784111777", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ParseHTTPDate(c.text), c.want) << c.text;
}

TEST(HTTPDate, Validator) {
  EXPECT_EQ(Validator(kT, 999999999), kT);  // whole seconds
  EXPECT_EQ(Validator(0, 0), std::nullopt);
  // The nanoseconds decide whether there is a time at all, though they are dropped from the
  // result: one past the epoch is a usable 0, while exactly the epoch is none.
  EXPECT_EQ(Validator(0, 1), 0);
  // The first second of year 1, the zero time that stands for no modification time.
  EXPECT_EQ(Validator(-62135596800, 0), std::nullopt);
}

struct CondCase {
  const char* what;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  Outcome want;
  // Left out, it still asserts something: that no Range is to be applied. The rows where If-Range
  // rules the range out rely on this.
  std::string_view range = {};
};

TEST(EvaluateConditions, Precedence) {
  const std::string at = FormatHTTPDate(kT);
  // One second is the smallest step an HTTP date can express, so these neighbours of kT test the
  // exact boundary. If-Modified-Since accepts an equal or later date as current, whereas If-Range
  // needs equality and drops the range for both neighbours.
  const std::string before = FormatHTTPDate(kT - 1);
  const std::string after = FormatHTTPDate(kT + 1);
  // Without a tag for the file, a listed tag matches nothing: it fails If-Match with 412 but lets
  // If-None-Match proceed. A well-formed list is read on to a later "*", while the unquoted a in
  // "a, *" spoils the match before the star counts.
  const CondCase cases[] = {
      {"none", "GET", {}, Outcome::kProceed},
      {"If-Match *", "GET", {{"If-Match", "*"}}, Outcome::kProceed},
      {"If-Match after a tag",
       "GET",
       {{"If-Match", "\"a\", *"}},
       Outcome::kProceed},
      {"If-Match a tag",
       "GET",
       {{"If-Match", "\"a\""}},
       Outcome::kPreconditionFailed},
      {"If-Match garbage",
       "GET",
       {{"If-Match", "a, *"}},
       Outcome::kPreconditionFailed},
      {"If-Unmodified-Since equal",
       "PUT",
       {{"If-Unmodified-Since", at}},
       Outcome::kProceed},
      {"If-Unmodified-Since before",
       "GET",
       {{"If-Unmodified-Since", before}},
       Outcome::kPreconditionFailed},
      {"If-Unmodified-Since unparseable",
       "GET",
       {{"If-Unmodified-Since", "soon"}},
       Outcome::kProceed},
      {"If-Match decides over If-Unmodified-Since",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", before}},
       Outcome::kProceed},
      {"If-None-Match * on GET",
       "GET",
       {{"If-None-Match", "*"}},
       Outcome::kNotModified},
      {"If-None-Match * on HEAD",
       "HEAD",
       {{"If-None-Match", "*"}},
       Outcome::kNotModified},
      {"If-None-Match * on POST",
       "POST",
       {{"If-None-Match", "*"}},
       Outcome::kPreconditionFailed},
      {"If-None-Match a tag",
       "GET",
       {{"If-None-Match", "W/\"a\""}},
       Outcome::kProceed},
      {"If-None-Match overrides If-Modified-Since",
       "GET",
       {{"If-None-Match", "\"a\""}, {"If-Modified-Since", at}},
       Outcome::kProceed},
      {"If-Modified-Since equal",
       "GET",
       {{"If-Modified-Since", at}},
       Outcome::kNotModified},
      {"If-Modified-Since later",
       "HEAD",
       {{"If-Modified-Since", after}},
       Outcome::kNotModified},
      {"If-Modified-Since earlier",
       "GET",
       {{"If-Modified-Since", before}},
       Outcome::kProceed},
      {"If-Modified-Since on POST",
       "POST",
       {{"If-Modified-Since", at}},
       Outcome::kProceed},
      {"If-Modified-Since unparseable",
       "GET",
       {{"If-Modified-Since", "yesterday"}},
       Outcome::kProceed},
      {"failed If-Match beats If-None-Match",
       "GET",
       {{"If-Match", "\"a\""}, {"If-None-Match", "*"}},
       Outcome::kPreconditionFailed},

      {"Range",
       "GET",
       {{"Range", "bytes=0-1"}},
       Outcome::kProceed,
       "bytes=0-1"},
      {"If-Range date equal",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", at}},
       Outcome::kProceed,
       "bytes=0-1"},
      {"If-Range date older",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", before}},
       Outcome::kProceed},
      {"If-Range date newer",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", after}},
       Outcome::kProceed},
      {"If-Range tag",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"a\""}},
       Outcome::kProceed},
      {"If-Range garbage",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "x"}},
       Outcome::kProceed},
      {"If-Range only on GET and HEAD",
       "POST",
       {{"Range", "bytes=0-1"}, {"If-Range", before}},
       Outcome::kProceed,
       "bytes=0-1"},
  };
  for (const CondCase& c : cases) {
    // Fresh for each row, so no header carries over. It must also outlive the checks below, since
    // the returned range is a view into it.
    http::Headers h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    Conditions got = EvaluateConditions(c.method, h, kT);
    EXPECT_EQ(got.outcome, c.want) << c.what;
    EXPECT_EQ(got.range, c.range) << c.what;
  }
}

// With the file's own tag, tag lists compare: strongly for If-Match and
// If-Range, weakly for If-None-Match, which then decides alone.
TEST(EvaluateConditions, EntityTag) {
  const std::string at = FormatHTTPDate(kT);
  // Taken alone, this older date would have the content sent and the equal one above would give
  // 304. Each is paired with a tag that demands the opposite, which shows that the date is not
  // consulted.
  const std::string before = FormatHTTPDate(kT - 1);
  // The same weak tag W/"t" fails If-Match with 412 yet gives 304 under If-None-Match. If-Range
  // takes a single tag, so the file's own tag followed by another drops the range.
  const CondCase cases[] = {
      {"If-Match own", "GET", {{"If-Match", "\"t\""}}, Outcome::kProceed},
      {"If-Match own in a list",
       "GET",
       {{"If-Match", "\"a\", \"t\""}},
       Outcome::kProceed},
      {"If-Match weak own",
       "GET",
       {{"If-Match", "W/\"t\""}},
       Outcome::kPreconditionFailed},
      {"If-Match other",
       "GET",
       {{"If-Match", "\"a\""}},
       Outcome::kPreconditionFailed},
      {"If-None-Match own",
       "GET",
       {{"If-None-Match", "\"t\""}},
       Outcome::kNotModified},
      {"If-None-Match weak own",
       "HEAD",
       {{"If-None-Match", "W/\"t\""}},
       Outcome::kNotModified},
      {"If-None-Match own on POST",
       "POST",
       {{"If-None-Match", "\"t\""}},
       Outcome::kPreconditionFailed},
      {"If-None-Match other beats a current date",
       "GET",
       {{"If-None-Match", "\"a\""}, {"If-Modified-Since", at}},
       Outcome::kProceed},
      {"If-None-Match own beats an old date",
       "GET",
       {{"If-None-Match", "\"t\""}, {"If-Modified-Since", before}},
       Outcome::kNotModified},
      {"a prefix of the tag is not the tag",
       "GET",
       {{"If-None-Match", "\"\""}},
       Outcome::kProceed},
      {"If-Range own",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"t\""}},
       Outcome::kProceed,
       "bytes=0-1"},
      {"If-Range weak own",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "W/\"t\""}},
       Outcome::kProceed},
      {"If-Range own with more after it",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"t\", \"a\""}},
       Outcome::kProceed},
  };
  for (const CondCase& c : cases) {
    http::Headers h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    // The quotes are part of the tag, as they are in the header values it is compared with.
    Conditions got = EvaluateConditions(c.method, h, kT, "\"t\"");
    EXPECT_EQ(got.outcome, c.want) << c.what;
    EXPECT_EQ(got.range, c.range) << c.what;
  }
}

TEST(EvaluateConditions, NoValidatorIgnoresDates) {
  http::Headers h;
  // Given a modification time of kT, either header would stop the request: this one equals it, and
  // the next, at the epoch, lies before it. Proceeding therefore shows that both are skipped when
  // there is no validator.
  h.Add("If-Modified-Since", FormatHTTPDate(kT));
  h.Add("If-Unmodified-Since", FormatHTTPDate(0));
  EXPECT_EQ(EvaluateConditions("GET", h, std::nullopt).outcome,
            Outcome::kProceed);
  EXPECT_FALSE(NotModifiedSince("GET", h, std::nullopt));
  // The same headers now count as current, because only If-Modified-Since is looked at here; the
  // older If-Unmodified-Since has no say. The DELETE below differs by method alone.
  EXPECT_TRUE(NotModifiedSince("GET", h, kT));
  EXPECT_FALSE(NotModifiedSince("DELETE", h, kT));
}

}  // namespace
}  // namespace scribbet::fileserver
