/*
 * Runs SearchText over a table of raw query strings and compares the value found or, for malformed
 * input, the kind of error.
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
    // Where this is false, want is not compared.
    bool ok = true;
  };
  // An empty value and no value differ: "q" and "q=" give an empty string, "x=1" gives nullopt.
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
    // Stops the test on a mismatch, since the branches below read the value or the error that c.ok
    // promises.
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
