/*
 * Compares error bodies and escaped strings byte for byte with their expected form, because
 * clients see exactly these bytes.
 */
#include "backend/internal/store/json.h"

#include <gtest/gtest.h>

namespace scribbet::store {
namespace {

TEST(ErrorBodyTest, TheFiveBodiesAreExact) {
  struct Case {
    const char* message;
    size_t length;
  };
  // Each length is the message plus 13 bytes of fixed text: "method not allowed" has 18, which
  // makes 31.
  for (const Case& c :
       {Case{"method not allowed", 31}, Case{"file not found", 27},
        Case{"invalid request body", 33}, Case{"failed to create file", 34},
        Case{"failed to update file", 34}}) {
    std::string body = ErrorBody(c.message);
    EXPECT_EQ(body, std::string("{\"error\":\"") + c.message + "\"}\n");
    EXPECT_EQ(body.size(), c.length) << c.message;
  }
}

TEST(ErrorBodyTest, DetailIsASecondMember) {
  EXPECT_EQ(
      ErrorBody("failed to list files", "The data directory \"/x\" is <gone>."),
      "{\"error\":\"failed to list files\",\"detail\":\"The data directory "
      "\\\"/x\\\" is \\u003cgone\\u003e.\"}\n");
  // An empty detail has the same result as none, so no empty member appears.
  EXPECT_EQ(ErrorBody("file not found", ""),
            "{\"error\":\"file not found\"}\n");
}

TEST(ErrorBodyTest, EscapesInTheHTMLSafeForm) {
  struct Case {
    std::string in, out;
  };
  // The raw literals hold their backslashes as they stand. The control bytes need an explicit
  // length because the first is NUL; 0x7f stays as it is, since only bytes below 0x20 are escaped.
  // In the truncated sequence the z survives: the bad bytes are replaced without swallowing what
  // follows.
  const Case cases[] = {
      {"say \"hi\" \\ bye", R"(say \"hi\" \\ bye)"},
      {"<a href='x'>&</a>", R"(\u003ca href='x'\u003e\u0026\u003c/a\u003e)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\x00\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)"},
      // Valid UTF-8 passes through: two, three and four bytes.
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // Each invalid byte on its own: stray continuation, truncated
      // sequence, overlong form, surrogate, past U+10FFFF.
      {"a\x80z", R"(a\ufffdz)"},
      {"\xe2\x82z", R"(\ufffd\ufffdz)"},
      {"\xc0\xaf", R"(\ufffd\ufffd)"},
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"\xff", R"(\ufffd)"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.out) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace scribbet::store
