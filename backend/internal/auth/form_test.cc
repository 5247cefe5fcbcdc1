/*
 * Runs FormValue over a table of bodies that covers escapes, stray "%" signs, repeated and empty
 * fields, and missing names.
 */
#include "backend/internal/auth/form.h"

#include <gtest/gtest.h>

namespace scribbet::auth {
namespace {

TEST(FormValueTest, ReadsFieldsAsBrowsersDo) {
  struct Case {
    std::string_view body, key;
    // An empty string and nullopt are different results: "password=" gives "", while "passwords=p"
    // gives nullopt, because a name must match whole.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"password=correct+horse", "password", "correct horse"},
      {"password=correct%20horse", "password", "correct horse"},
      // Typed by hand (curl -d): spaces, a "%" of no escape, a "+" spelled out.
      {"password=correct horse battery", "password", "correct horse battery"},
      {"password=50%off%", "password", "50%off%"},
      {"password=a%2Bb%3d%26", "password", "a+b=&"},
      {"password=%C3%A9t%c3%a9", "password", "\xC3\xA9t\xC3\xA9"},
      {"name=x&password=p&password=q", "password", "p"},
      {"&&password=p&", "password", "p"},
      {"pass%77ord=p", "password", "p"},
      {"password=", "password", ""},
      {"password", "password", ""},
      {"password=a=b", "password", "a=b"},
      {"passwords=p", "password", std::nullopt},
      {"", "password", std::nullopt},
      {"name=x", "password", std::nullopt},
  };
  for (const Case& c : cases) {
    // The body is printed on a mismatch to tell which case failed, and the loop goes on to the
    // next.
    EXPECT_EQ(FormValue(c.body, c.key), c.want) << c.body;
  }
}

}  // namespace
}  // namespace scribbet::auth
